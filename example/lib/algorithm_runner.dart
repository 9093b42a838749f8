// The example app's logic, apart from its widgets: which algorithm runs with
// which timeout, one call at a time, and what its reply means for the window.

import 'dart:async';

import 'package:flutter/foundation.dart';
import 'package:flutter/services.dart';
import 'package:korvel/korvel.dart';

/// One of the example's algorithms: a folder under `algorithms/` holding a
/// `main.py` with a `process(text)`.
@immutable
class Algorithm {
  const Algorithm(this.folder, this.title, this.hint);

  /// The algorithm's folder name inside the algorithm folder.
  final String folder;

  /// What the window calls it.
  final String title;

  /// What to type for it.
  final String hint;
}

/// The algorithms in `example/algorithms/`.
const List<Algorithm> exampleAlgorithms = <Algorithm>[
  Algorithm('word_count', 'Word count (quick)', 'Any text'),
  Algorithm('slow_letters', 'Letter count (about 4 s)',
      'Any text; try a 1 s timeout, or Cancel'),
  Algorithm('prime_count', 'Primes below a number (CPU-bound)',
      'A number, e.g. 50000000 (about 5 s)'),
];

/// The timeouts the window offers; null is none.
const List<Duration?> exampleTimeouts = <Duration?>[
  null,
  Duration(seconds: 1),
  Duration(seconds: 3),
  Duration(seconds: 10),
];

/// Where a run stands.
enum RunStatus {
  /// Nothing has run yet.
  idle,

  /// A call is outstanding.
  running,

  /// The script's reply arrived; a failed script run is one too, its text
  /// then the failure's message.
  succeeded,

  /// The call ran out of its timeout.
  timedOut,

  /// Cancel ended the call.
  cancelled,

  /// korvel answered with another error, or is not there.
  failed,
}

/// Runs the chosen algorithm on a text through [Korvel], one call at a time,
/// and tells its listeners when anything they show changes.
///
/// Used on the UI isolate only. Nothing here waits: the call runs on korvel's
/// Python thread, and [run]'s future completes when its reply arrives.
class AlgorithmRunner extends ChangeNotifier {
  /// A runner for the algorithms in [algorithmFolder], with the Python
  /// runtime in [pythonFolder]; both default to the folders that the app's
  /// build installs beside its executable.
  AlgorithmRunner({
    Korvel korvel = const Korvel(),
    String? algorithmFolder,
    String? pythonFolder,
  })  : _korvel = korvel,
        algorithmFolder = algorithmFolder ?? Korvel.bundledAlgorithmFolder,
        pythonFolder = pythonFolder ?? Korvel.bundledPythonFolder;

  final Korvel _korvel;

  /// The folder of the algorithm folders.
  final String algorithmFolder;

  /// The Python runtime folder.
  final String pythonFolder;

  /// Every algorithm's script has this name.
  static const String scriptName = 'main.py';

  /// What the live field runs on every change of its text.
  static const Algorithm liveAlgorithm = Algorithm('word_count', '', '');

  /// The most lines of output [output] keeps.
  static const int outputLines = 100;

  Algorithm _algorithm = exampleAlgorithms.first;
  KorvelCall<String>? _call;
  double? _progress;
  String? _progressText;
  final List<KorvelOutputLine> _output = <KorvelOutputLine>[];
  KorvelCall<String>? _liveCall;
  String _liveText = '';
  Duration? _timeout = exampleTimeouts[2];
  RunStatus _status = RunStatus.idle;
  String _text = '';
  Duration? _took;
  int _runs = 0;
  bool _disposed = false;

  /// The algorithm that [run] calls.
  Algorithm get algorithm => _algorithm;
  set algorithm(Algorithm value) {
    _algorithm = value;
    _changed();
  }

  /// The timeout of the calls [run] makes; null for none.
  Duration? get timeout => _timeout;
  set timeout(Duration? value) {
    _timeout = value;
    _changed();
  }

  /// Where the latest run stands.
  RunStatus get status => _status;

  /// Whether a call is outstanding: [run] does nothing then, [cancel] ends it.
  bool get isRunning => _status == RunStatus.running;

  /// The latest run's output, or what went wrong; empty while it runs.
  String get text => _text;

  /// How long the latest finished run took, as the app saw it.
  Duration? get took => _took;

  /// How far the running script says it has come (0 to 1); null when it
  /// has not said, or does not know.
  double? get progress => _progress;

  /// The text of the script's latest progress, if any.
  String? get progressText => _progressText;

  /// The last [outputLines] lines the latest run's script wrote.
  List<KorvelOutputLine> get output =>
      List<KorvelOutputLine>.unmodifiable(_output);

  /// The live field's latest result.
  String get liveText => _liveText;

  /// Runs [algorithm] on [input] with [timeout], unless a call is
  /// outstanding. Completes when the reply has arrived and been shown; never
  /// throws.
  Future<void> run(String input) async {
    if (isRunning) {
      return;
    }
    final int run = ++_runs;
    _status = RunStatus.running;
    _text = '';
    _took = null;
    _progress = null;
    _progressText = null;
    _output.clear();
    _changed();
    final Stopwatch stopwatch = Stopwatch()..start();
    RunStatus status;
    String text;
    try {
      final KorvelCall<String> call = _call = _korvel.startPythonCall(
        algorithmFolder: algorithmFolder,
        pythonFolder: pythonFolder,
        algorithmName: _algorithm.folder,
        scriptName: scriptName,
        input: input,
        timeout: _timeout,
        onProgress: (KorvelProgress progress) {
          if (run != _runs) return;
          _progress = progress.value;
          _progressText = progress.text;
          _changed();
        },
        onOutput: (KorvelOutputLine line) {
          if (run != _runs) return;
          _output.add(line);
          if (_output.length > outputLines) _output.removeAt(0);
          _changed();
        },
      );
      text = await call.result;
      status = RunStatus.succeeded;
    } on PlatformException catch (e) {
      (status, text) = switch (e.code) {
        Korvel.timedOut => (RunStatus.timedOut, 'Timed out: ${e.message}'),
        Korvel.cancelled => (RunStatus.cancelled, 'Cancelled.'),
        _ => (RunStatus.failed, 'korvel failed: ${e.code}: ${e.message}'),
      };
    } on MissingPluginException {
      (status, text) = (
        RunStatus.failed,
        'korvel is not registered here: run the example on Windows.',
      );
    }
    if (_disposed || run != _runs) {
      return;
    }
    _call = null;
    _status = status;
    _text = text;
    _took = stopwatch.elapsed;
    _changed();
  }

  /// Runs [liveAlgorithm] on [input], cancelling the call it started for
  /// the text before, which is stale now (queued or running), and shows
  /// the result in [liveText] unless a newer call has started meanwhile.
  /// Completes when this call has ended; never throws.
  Future<void> live(String input) async {
    final KorvelCall<String>? stale = _liveCall;
    final KorvelCall<String> call = _liveCall = _korvel.startPythonCall(
      algorithmFolder: algorithmFolder,
      pythonFolder: pythonFolder,
      algorithmName: liveAlgorithm.folder,
      scriptName: scriptName,
      input: input,
    );
    if (stale != null) unawaited(_cancelQuietly(stale));
    String? text;
    try {
      text = await call.result;
    } on PlatformException catch (e) {
      if (e.code != Korvel.cancelled) text = 'korvel failed: ${e.code}';
    } on MissingPluginException {
      text = 'korvel is not registered here: run the example on Windows.';
    }
    if (_disposed || text == null || !identical(_liveCall, call)) return;
    _liveText = text;
    _changed();
  }

  static Future<void> _cancelQuietly(KorvelCall<String> call) async {
    try {
      await call.cancel();
    } on PlatformException {
      // It ends anyway; its result is not shown.
    } on MissingPluginException {
      // Nothing runs where korvel is not registered.
    }
  }

  /// Ends the outstanding call of [run], if there is one (the live field's
  /// calls run on); that [run] then finishes as [RunStatus.cancelled].
  /// Never throws.
  Future<void> cancel() async {
    final KorvelCall<String>? call = _call;
    if (!isRunning || call == null) {
      return;
    }
    try {
      await call.cancel();
    } on PlatformException catch (e) {
      _text = 'Cancel failed: ${e.code}: ${e.message}';
      _changed();
    } on MissingPluginException {
      // Nothing runs where korvel is not registered.
    }
  }

  @override
  void dispose() {
    _disposed = true;
    super.dispose();
  }

  void _changed() {
    if (!_disposed) {
      notifyListeners();
    }
  }
}

/// Runs Python algorithms inside a Flutter Windows app's own process.
///
/// The native side of korvel keeps one embedded CPython 3.13 interpreter for
/// the whole process. [Korvel.pythonCall] starts it on first use, runs the
/// `process` function of an algorithm's script with a text, and returns the
/// text that `process` returns.
library;

import 'dart:async';
import 'dart:io' show File, Platform;

import 'package:flutter/foundation.dart' show immutable, visibleForTesting;
import 'package:flutter/services.dart';

/// Which interpreter runs a [Korvel.pythonCall].
enum PythonInterpreter {
  /// The process's main interpreter, which every algorithm shares, with its
  /// one queue: calls run one at a time, in their order (as without
  /// `interpreter:`).
  shared,

  /// An interpreter of the algorithm's own (the algorithm folder and name),
  /// made at its first such call, with a GIL of its own and a thread of its
  /// own: its calls run in their order, and at the same time as those of
  /// other algorithms and of the shared interpreter. Extension modules that
  /// do not support subinterpreters (numpy among them) cannot be imported
  /// there. See the README's "Algorithms in parallel".
  own,
}

/// The Dart side of korvel: a thin client of the method channel "korvel",
/// encoded with the standard method codec.
///
/// Every "pythonCall" runs on korvel's own Python thread, never on the app's
/// platform thread: the app keeps drawing and taking input while a script
/// runs, and [getPlatformVersion] is answered at once even then. Calls wait
/// in one queue and run one at a time, in the order they were made, and
/// their futures complete in that order. [pythonCall] can be given a
/// timeout, and [cancelAll] ends every call made so far.
class Korvel {
  /// A client of the plugin. All clients share the one interpreter of the
  /// process, its queue of calls and its module state.
  ///
  /// [channel] replaces the channel "korvel", so that an app's tests can
  /// answer korvel's calls with a mock handler on a channel of their own.
  ///
  /// [events] replaces the event channel "korvel/events" in the same way.
  const Korvel(
      {@visibleForTesting MethodChannel? channel,
      @visibleForTesting EventChannel? events})
      : _channel = channel ?? const MethodChannel(_channelName),
        _events = events ?? const EventChannel(_eventsChannelName);

  final MethodChannel _channel;
  final EventChannel _events;

  // The channel's contract: its name, its methods and the keys of a
  // "pythonCall". scripts/check-channel-contract.py holds them, and the
  // error codes below, against the native side's plugin/channel_names.h.
  static const String _channelName = 'korvel';
  static const String _getPlatformVersionMethod = 'getPlatformVersion';
  static const String _pythonCallMethod = 'pythonCall';
  static const String _pythonCancelMethod = 'pythonCancel';
  static const String _pythonInvokeMethod = 'pythonInvoke';
  static const String _algorithmFolderKey = 'algorithmFolder';
  static const String _pythonFolderKey = 'pythonFolder';
  static const String _algorithmNameKey = 'algorithmName';
  static const String _scriptNameKey = 'scriptName';
  static const String _inputKey = 'input';
  static const String _timeoutMsKey = 'timeoutMs';
  static const String _callIdKey = 'callId';
  static const String _captureOutputKey = 'captureOutput';
  // The event channel of calls made with a call id, and the keys and texts
  // of its events.
  static const String _eventsChannelName = 'korvel/events';
  static const String _outputKey = 'output';
  static const String _outputStreamKey = 'stream';
  static const String _outputTextKey = 'text';
  static const String _progressKey = 'progress';
  static const String _progressValueKey = 'value';
  static const String _progressTextKey = 'text';
  static const String _stdoutStream = 'stdout';
  static const String _stderrStream = 'stderr';
  // The entries of an invoke failure's details.
  static const String _detailsTypeKey = 'type';
  static const String _detailsMessageKey = 'message';
  static const String _detailsTracebackKey = 'traceback';
  // Named in the docs of badInput and badResult; apps read it themselves.
  // ignore: unused_field
  static const String _detailsWhereKey = 'where';
  static const String _interpreterKey = 'interpreter';

  // The folders that korvel's windows/CMakeLists.txt installs beside the
  // app's executable from KORVEL_PYTHON_DIR and KORVEL_ALGORITHMS_DIR.
  static const String _bundledPythonFolderName = 'python';
  static const String _bundledAlgorithmFolderName = 'algorithms';

  /// The error code of a [PlatformException] from [pythonCall] when the
  /// interpreter could not be started; its message says why. A later call
  /// tries to start it again.
  static const String pythonInitFailed = 'PY_INIT_FAILED';

  /// The error code of a [PlatformException] for a call whose arguments are
  /// not what [pythonCall] sends (the five texts, and a positive "timeoutMs"
  /// when there is one), or whose folder or name texts hold a NUL character;
  /// its message names the key and what is wrong with it.
  static const String badArguments = 'BAD_ARGS';

  /// The error code of a [PlatformException] for an unforeseen failure of
  /// the native side (such as memory running out) before it could reply.
  static const String internalError = 'INTERNAL_ERROR';

  /// The error code of a [PlatformException] from [pythonCall] when the
  /// script ran longer than the call's `timeout`; the message names the
  /// limit. The script is interrupted, and the interpreter and the module's
  /// state remain for later calls.
  static const String timedOut = 'TIMEOUT';

  /// The error code of a [PlatformException] from [pythonCall] when
  /// [cancelAll] or [KorvelCall.cancel] ended the call, queued or running.
  static const String cancelled = 'CANCELLED';

  /// The error code of a [PlatformException] from [invoke] when the script
  /// raised; [invoke] throws it as a [KorvelPythonException].
  static const String pythonError = 'PYTHON_ERROR';

  /// The error code of a [PlatformException] from [invoke] when the script
  /// file is not there (or is not a file or a folder); the message names it.
  static const String scriptNotFound = 'SCRIPT_NOT_FOUND';

  /// The error code of a [PlatformException] from [invoke] when the folder
  /// and name texts make no path the system can have.
  static const String scriptPathInvalid = 'SCRIPT_PATH_INVALID';

  /// The error code from [invoke] when importing the script raised; thrown
  /// as a [KorvelPythonException].
  static const String scriptLoadFailed = 'SCRIPT_LOAD_FAILED';

  /// The error code from [invoke] when the script has no `process`; thrown
  /// as a [KorvelPythonException].
  static const String processNotFound = 'PROCESS_NOT_FOUND';

  /// The error code of a [PlatformException] from [invoke] when its input
  /// holds what Python cannot hold (a list or a map as a map's key); the
  /// details' "where" names the place, such as `input[0] (a key)`.
  static const String badInput = 'BAD_INPUT';

  /// The error code of a [PlatformException] from [invoke] when the script's
  /// result holds a value korvel cannot send (another type, an int beyond 64
  /// bits, a buffer of another format); the details hold its "type" and
  /// "where", such as `result[2]["x"]`.
  static const String badResult = 'BAD_RESULT';

  /// The folder that holds the app's executable.
  ///
  /// A Windows build puts the plugin's DLLs there, and the folders that the
  /// app's build names in KORVEL_PYTHON_DIR and KORVEL_ALGORITHMS_DIR, as
  /// [bundledPythonFolder] and [bundledAlgorithmFolder].
  static String get appFolder => File(Platform.resolvedExecutable).parent.path;

  /// The Python runtime folder that the app's build installs beside the
  /// executable: `python` inside [appFolder]; a [pythonCall]'s
  /// `pythonFolder`.
  static String get bundledPythonFolder => _besideApp(_bundledPythonFolderName);

  /// The folder of algorithm folders that the app's build installs beside the
  /// executable: `algorithms` inside [appFolder]; a [pythonCall]'s
  /// `algorithmFolder`.
  static String get bundledAlgorithmFolder =>
      _besideApp(_bundledAlgorithmFolderName);

  /// A short text naming the Windows generation the app runs on:
  /// "Windows 10+", "Windows 8", "Windows 7", or "Windows " alone for
  /// anything older.
  ///
  /// Windows reports 10.0 and later only to a process whose executable's
  /// manifest declares Windows 10 support, as the runner of Flutter's app
  /// template does; without it the text is "Windows 8".
  Future<String> getPlatformVersion() async {
    final String? version =
        await _channel.invokeMethod<String>(_getPlatformVersionMethod);
    return _reply(version, _getPlatformVersionMethod);
  }

  /// Runs the script `algorithmFolder/algorithmName/scriptName` in the
  /// embedded interpreter: calls the script's module-level
  /// `process(input: str)` and returns what it returns: a `str`, or the
  /// bytes of a `bytes` or `bytearray`, which must then be UTF-8 (the codec
  /// decodes the reply as UTF-8 and throws a [FormatException] otherwise).
  ///
  /// * [algorithmFolder]: the folder that holds the algorithm folders, such
  ///   as [bundledAlgorithmFolder].
  /// * [pythonFolder]: the Python runtime folder, such as
  ///   [bundledPythonFolder]. On the first successful call its `Scripts`,
  ///   `Lib\site-packages`, `Lib` and the folder itself are put at the front
  ///   of `sys.path`; later calls do not look at it. Where the interpreter
  ///   itself starts from is said in doc/shipping.md.
  /// * [algorithmName]: the name of one algorithm's folder inside
  ///   [algorithmFolder]. When that folder holds a virtual environment
  ///   `.venv`, its `Scripts` and `Lib\site-packages` are put on `sys.path`.
  /// * [scriptName]: the script's file name inside the algorithm's folder.
  ///   Each script file is loaded once per process, as a module of its own;
  ///   later calls reuse that module and its state.
  /// * [input]: the text handed to `process`.
  /// * [timeout]: when given, how long the script may run once the call has
  ///   started (the time it waits behind earlier calls does not count),
  ///   sent as whole milliseconds, rounded up. It must be positive: a zero or
  ///   negative duration throws an [ArgumentError] and sends nothing.
  /// * [interpreter]: when given, which interpreter runs the call:
  ///   [PythonInterpreter.own] an interpreter of the algorithm's own, in
  ///   parallel with other algorithms; [PythonInterpreter.shared] (as
  ///   without it) the one shared interpreter and its queue.
  ///
  /// A failed script run (script missing, an import that fails, no
  /// `process`, an exception raised in it, a result of another type) is not
  /// an error: the returned text is then the failure's message, such as
  /// `Python script not found: ...` or the Python error with its traceback.
  ///
  /// With [onProgress], each `korvel.progress(value, text=None)` of the
  /// script during the call reaches it; with [onOutput], each line the
  /// script writes to `sys.stdout` or `sys.stderr` during the call reaches
  /// it instead of the process's standard streams. Both come before the
  /// returned future completes, none after; lines in the order written,
  /// progress merged to at most one every 20 ms (the latest stands). See
  /// [startPythonCall] for a call that can be cancelled on its own.
  ///
  /// Throws a [PlatformException] with code [pythonInitFailed]
  /// ("PY_INIT_FAILED") when the interpreter cannot be started, with code
  /// [badArguments] ("BAD_ARGS") for malformed arguments, with code
  /// [timedOut] ("TIMEOUT") when the script outlives [timeout], with code
  /// [cancelled] ("CANCELLED") when [cancelAll] ends the call, and with code
  /// [internalError] ("INTERNAL_ERROR") for an unforeseen failure. Throws a
  /// [MissingPluginException] where the plugin is not registered (on any
  /// platform but Windows).
  Future<String> pythonCall({
    required String algorithmFolder,
    required String pythonFolder,
    required String algorithmName,
    required String scriptName,
    required String input,
    Duration? timeout,
    void Function(KorvelProgress progress)? onProgress,
    void Function(KorvelOutputLine line)? onOutput,
    PythonInterpreter? interpreter,
  }) async {
    if (onProgress != null || onOutput != null) {
      return startPythonCall(
        algorithmFolder: algorithmFolder,
        pythonFolder: pythonFolder,
        algorithmName: algorithmName,
        scriptName: scriptName,
        input: input,
        timeout: timeout,
        interpreter: interpreter,
        onProgress: onProgress,
        onOutput: onOutput,
      ).result;
    }
    final String? output = await _channel.invokeMethod<String>(
      _pythonCallMethod,
      _callArguments(algorithmFolder, pythonFolder, algorithmName, scriptName,
          input, timeout, interpreter),
    );
    return _reply(output, _pythonCallMethod);
  }

  /// Runs the script as [pythonCall] does (the same folders, names, module,
  /// queue, [timeout] and [cancelAll]), but [input] may be any value the
  /// standard codec carries, and so may the result:
  ///
  /// | Dart | Python, in | Python, out |
  /// |---|---|---|
  /// | `null`, `bool`, `double`, `String` | `None`, `bool`, `float`, `str` | the same |
  /// | `int` | `int` | an `int` of 64 bits at most |
  /// | `Uint8List` | `bytes` | `bytes`, `bytearray`, a buffer of format `B` |
  /// | `Int32List`, `Int64List`, `Float32List`, `Float64List` | a read-only `memoryview` of format `i`, `q`, `f`, `d` | any C-contiguous buffer of a matching format (`array.array`, a NumPy array) |
  /// | `List` | `list` | `list`, `tuple` |
  /// | `Map` | `dict` | `dict` |
  ///
  /// With [interpreter] [PythonInterpreter.own] the call runs in the
  /// algorithm's own interpreter, on its lane, in order with its
  /// [pythonCall]s there, as [pythonCall]'s [interpreter] says. [onProgress]
  /// and [onOutput] hear the script as [pythonCall]'s do; see [startInvoke]
  /// for an invoke that can be cancelled on its own.
  ///
  /// Failures are errors: a script that raises (or fails to import, or has
  /// no `process`) throws a [KorvelPythonException]; the other failures a
  /// [PlatformException] with one of the codes of this class ([scriptNotFound],
  /// [badResult], ... and those of [pythonCall]).
  Future<Object?> invoke({
    required String algorithmFolder,
    required String pythonFolder,
    required String algorithmName,
    required String scriptName,
    required Object? input,
    Duration? timeout,
    PythonInterpreter? interpreter,
    void Function(KorvelProgress progress)? onProgress,
    void Function(KorvelOutputLine line)? onOutput,
  }) async {
    if (onProgress != null || onOutput != null) {
      return startInvoke(
        algorithmFolder: algorithmFolder,
        pythonFolder: pythonFolder,
        algorithmName: algorithmName,
        scriptName: scriptName,
        input: input,
        timeout: timeout,
        interpreter: interpreter,
        onProgress: onProgress,
        onOutput: onOutput,
      ).result;
    }
    return _invokeResult(_channel.invokeMethod<Object?>(
      _pythonInvokeMethod,
      _callArguments(algorithmFolder, pythonFolder, algorithmName, scriptName,
          input, timeout, interpreter),
    ));
  }

  /// Starts the same call as [invoke] and returns its [KorvelCall] at once,
  /// as [startPythonCall] does for [pythonCall]: [KorvelCall.result]
  /// completes as [invoke]'s future would, and [KorvelCall.cancel] ends this
  /// call alone.
  ///
  /// A zero or negative [timeout] throws an [ArgumentError] at once and
  /// sends nothing.
  KorvelCall<Object?> startInvoke({
    required String algorithmFolder,
    required String pythonFolder,
    required String algorithmName,
    required String scriptName,
    required Object? input,
    Duration? timeout,
    PythonInterpreter? interpreter,
    void Function(KorvelProgress progress)? onProgress,
    void Function(KorvelOutputLine line)? onOutput,
  }) {
    final Map<String, Object?> arguments = _callArguments(algorithmFolder,
        pythonFolder, algorithmName, scriptName, input, timeout, interpreter);
    return _start(onProgress, onOutput, (int id) {
      arguments[_callIdKey] = id;
      if (onOutput != null) arguments[_captureOutputKey] = true;
      return _invokeResult(
          _channel.invokeMethod<Object?>(_pythonInvokeMethod, arguments));
    });
  }

  // An invoke's reply, with a Python failure as a KorvelPythonException.
  static Future<Object?> _invokeResult(Future<Object?> reply) async {
    try {
      return await reply;
    } on PlatformException catch (e) {
      final KorvelPythonException? python = KorvelPythonException._of(e);
      if (python != null) throw python;
      rethrow;
    }
  }

  /// Ends every [pythonCall] made so far that has not been answered: the
  /// queued ones, which then never run, and the running one, whose script is
  /// interrupted. Each of their futures fails at once with a
  /// [PlatformException] of code [cancelled]. Returns how many calls were
  /// ended (0 when there were none). Calls made after it run as usual.
  Future<int> cancelAll() async {
    final int? count = await _channel.invokeMethod<int>(_pythonCancelMethod);
    return _reply(count, _pythonCancelMethod);
  }

  /// Starts the same call as [pythonCall] and returns its [KorvelCall] at
  /// once: [KorvelCall.result] completes as [pythonCall]'s future would,
  /// and [KorvelCall.cancel] ends this call alone. The call gets an id drawn
  /// here, unique in the app, by which its events and its cancel find it.
  ///
  /// A zero or negative [timeout] throws an [ArgumentError] at once and
  /// sends nothing.
  KorvelCall<String> startPythonCall({
    required String algorithmFolder,
    required String pythonFolder,
    required String algorithmName,
    required String scriptName,
    required String input,
    Duration? timeout,
    PythonInterpreter? interpreter,
    void Function(KorvelProgress progress)? onProgress,
    void Function(KorvelOutputLine line)? onOutput,
  }) {
    final Map<String, Object?> arguments = _callArguments(algorithmFolder,
        pythonFolder, algorithmName, scriptName, input, timeout, interpreter);
    return _start(onProgress, onOutput, (int id) {
      arguments[_callIdKey] = id;
      if (onOutput != null) arguments[_captureOutputKey] = true;
      return _channel
          .invokeMethod<String>(_pythonCallMethod, arguments)
          .then((String? output) => _reply(output, _pythonCallMethod));
    });
  }

  // What "pythonCall" and "pythonInvoke" send, but the call id and the
  // capture. Throws an ArgumentError for a zero or negative [timeout].
  static Map<String, Object?> _callArguments(
      String algorithmFolder,
      String pythonFolder,
      String algorithmName,
      String scriptName,
      Object? input,
      Duration? timeout,
      PythonInterpreter? interpreter) {
    if (timeout != null && timeout <= Duration.zero) {
      throw ArgumentError.value(timeout, 'timeout', 'must be positive');
    }
    return <String, Object?>{
      _algorithmFolderKey: algorithmFolder,
      _pythonFolderKey: pythonFolder,
      _algorithmNameKey: algorithmName,
      _scriptNameKey: scriptName,
      _inputKey: input,
      if (timeout != null) _timeoutMsKey: _wholeMilliseconds(timeout),
      if (interpreter != null) _interpreterKey: interpreter.name,
    };
  }

  // Draws the call's id, hears its events until its reply, and sends it with
  // [send], which gives the call's result.
  KorvelCall<T> _start<T>(
      void Function(KorvelProgress progress)? onProgress,
      void Function(KorvelOutputLine line)? onOutput,
      Future<T> Function(int id) send) {
    final int id = ++_lastCallId;
    final bool listens = onProgress != null || onOutput != null;
    if (listens) {
      _EventRouter.of(_events).add(id, onProgress, onOutput);
    }
    final Future<T> result = send(id).whenComplete(
        () => listens ? _EventRouter.of(_events).remove(id) : null);
    return KorvelCall<T>._(id, result, () => _cancel(id));
  }

  Future<bool> _cancel(int id) async {
    final int? count = await _channel.invokeMethod<int>(
        _pythonCancelMethod, <String, Object>{_callIdKey: id});
    return _reply(count, _pythonCancelMethod) > 0;
  }

  // The last call id drawn, in this isolate (the engine's one).
  static int _lastCallId = 0;

  static String _besideApp(String name) =>
      '$appFolder${Platform.pathSeparator}$name';

  static int _wholeMilliseconds(Duration duration) =>
      (duration.inMicroseconds + Duration.microsecondsPerMillisecond - 1) ~/
      Duration.microsecondsPerMillisecond;

  static T _reply<T extends Object>(T? reply, String method) {
    if (reply == null) {
      throw StateError('korvel: "$method" was answered without a value');
    }
    return reply;
  }
}

/// A call started with [Korvel.startPythonCall].
class KorvelCall<T> {
  KorvelCall._(this.id, this.result, this._cancel);

  /// The id the call was sent with, unique among the app's calls.
  final int id;

  /// What the call returns, or its failure, as [Korvel.pythonCall]'s future.
  final Future<T> result;

  final Future<bool> Function() _cancel;

  /// Ends this call alone, queued or running (its script is interrupted):
  /// [result] then fails at once with a [PlatformException] of code
  /// [Korvel.cancelled]. Completes with true when it ended the call, false
  /// when the call had ended already.
  Future<bool> cancel() => _cancel();
}

/// A `korvel.progress(value, text)` of a running script.
@immutable
class KorvelProgress {
  /// The progress [value] (0 to 1, or null) with its [text].
  const KorvelProgress(this.value, this.text);

  /// From 0 to 1; null when the script does not know how far it has come.
  final double? value;

  /// The text the script gave with it, if any.
  final String? text;

  @override
  bool operator ==(Object other) =>
      other is KorvelProgress && other.value == value && other.text == text;

  @override
  int get hashCode => Object.hash(value, text);

  @override
  String toString() => 'KorvelProgress($value, $text)';
}

/// Which of a script's standard streams a line was written to.
enum KorvelStream {
  /// `sys.stdout`.
  stdout,

  /// `sys.stderr`.
  stderr,
}

/// One line a running script wrote, without its line end. A line longer than
/// 16 KiB of UTF-8 comes in several.
@immutable
class KorvelOutputLine {
  /// The line [text], as written to [stream].
  const KorvelOutputLine(this.stream, this.text);

  /// Where the script wrote it.
  final KorvelStream stream;

  /// The line, without its line end.
  final String text;

  @override
  bool operator ==(Object other) =>
      other is KorvelOutputLine && other.stream == stream && other.text == text;

  @override
  int get hashCode => Object.hash(stream, text);

  @override
  String toString() => 'KorvelOutputLine(${stream.name}, $text)';
}

// The one subscription to an event channel, listened to while some call
// waits for its events, and the calls' callbacks by call id.
class _EventRouter {
  _EventRouter(this._channel);

  static final Map<String, _EventRouter> _routers = <String, _EventRouter>{};

  static _EventRouter of(EventChannel channel) =>
      _routers.putIfAbsent(channel.name, () => _EventRouter(channel));

  final EventChannel _channel;
  final Map<int,
          (void Function(KorvelProgress)?, void Function(KorvelOutputLine)?)>
      _calls = <int,
          (void Function(KorvelProgress)?, void Function(KorvelOutputLine)?)>{};
  StreamSubscription<dynamic>? _subscription;

  void add(int id, void Function(KorvelProgress)? onProgress,
      void Function(KorvelOutputLine)? onOutput) {
    _calls[id] = (onProgress, onOutput);
    // Listening sends "listen" before the call itself goes.
    _subscription ??= _channel.receiveBroadcastStream().listen(_route);
  }

  // Completes once the native side has heard of the end of listening, if
  // this was the last call listening.
  Future<void>? remove(int id) {
    _calls.remove(id);
    if (_calls.isNotEmpty) return null;
    final StreamSubscription<dynamic>? subscription = _subscription;
    _subscription = null;
    return subscription?.cancel();
  }

  void _route(dynamic event) {
    if (event is! Map) return;
    final Object? id = event[Korvel._callIdKey];
    final callbacks = _calls[id];
    if (callbacks == null) return;
    final (onProgress, onOutput) = callbacks;
    final Object? lines = event[Korvel._outputKey];
    if (onOutput != null && lines is List) {
      for (final Object? line in lines) {
        if (line is! Map) continue;
        final Object? stream = line[Korvel._outputStreamKey];
        final Object? text = line[Korvel._outputTextKey];
        if (text is! String) continue;
        if (stream == Korvel._stdoutStream) {
          onOutput(KorvelOutputLine(KorvelStream.stdout, text));
        } else if (stream == Korvel._stderrStream) {
          onOutput(KorvelOutputLine(KorvelStream.stderr, text));
        }
      }
    }
    final Object? progress = event[Korvel._progressKey];
    if (onProgress != null && progress is Map) {
      final Object? value = progress[Korvel._progressValueKey];
      onProgress(KorvelProgress(
        value is num ? value.toDouble() : null,
        progress[Korvel._progressTextKey] as String?,
      ));
    }
  }
}

/// A Python exception from [Korvel.invoke]: the script raised in `process`
/// ([code] [Korvel.pythonError]), while it was imported
/// ([Korvel.scriptLoadFailed]), or has no `process`
/// ([Korvel.processNotFound]).
class KorvelPythonException implements Exception {
  /// An exception as the native side reports one.
  const KorvelPythonException({
    required this.code,
    required this.type,
    required this.message,
    required this.traceback,
  });

  static const Set<String> _codes = <String>{
    Korvel.pythonError,
    Korvel.scriptLoadFailed,
    Korvel.processNotFound,
  };

  static KorvelPythonException? _of(PlatformException error) {
    final Object? details = error.details;
    if (!_codes.contains(error.code) || details is! Map) return null;
    final Object? type = details[Korvel._detailsTypeKey];
    final Object? message = details[Korvel._detailsMessageKey];
    final Object? traceback = details[Korvel._detailsTracebackKey];
    return KorvelPythonException(
      code: error.code,
      type: type is String ? type : '',
      message: message is String ? message : (error.message ?? ''),
      traceback: traceback is List
          ? List<String>.unmodifiable(traceback.whereType<String>())
          : const <String>[],
    );
  }

  /// One of [Korvel.pythonError], [Korvel.scriptLoadFailed] and
  /// [Korvel.processNotFound].
  final String code;

  /// The exception's type name, such as `ValueError`.
  final String type;

  /// Its message, with its notes on lines of their own; empty for none.
  final String message;

  /// Its frames, innermost first, each `file(line): function`; a deep
  /// traceback keeps its first and last frames and counts the rest.
  final List<String> traceback;

  @override
  String toString() => message.isEmpty
      ? 'KorvelPythonException: $type'
      : 'KorvelPythonException: $type: $message';
}

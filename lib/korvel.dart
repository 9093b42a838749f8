/// Runs Python algorithms inside a Flutter Windows app's own process.
///
/// The native side of korvel keeps one embedded CPython 3.13 interpreter for
/// the whole process. [Korvel.pythonCall] starts it on first use, runs the
/// `process` function of an algorithm's script with a text, and returns the
/// text that `process` returns.
library;

import 'dart:io' show File, Platform;

import 'package:flutter/foundation.dart' show visibleForTesting;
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
  const Korvel({@visibleForTesting MethodChannel? channel})
      : _channel = channel ?? const MethodChannel(_channelName);

  final MethodChannel _channel;

  // The channel's contract: its name, its methods and the keys of a
  // "pythonCall". scripts/check-channel-contract.py holds them, and the
  // error codes below, against the native side's plugin/channel_names.h.
  static const String _channelName = 'korvel';
  static const String _getPlatformVersionMethod = 'getPlatformVersion';
  static const String _pythonCallMethod = 'pythonCall';
  static const String _pythonCancelMethod = 'pythonCancel';
  static const String _algorithmFolderKey = 'algorithmFolder';
  static const String _pythonFolderKey = 'pythonFolder';
  static const String _algorithmNameKey = 'algorithmName';
  static const String _scriptNameKey = 'scriptName';
  static const String _inputKey = 'input';
  static const String _timeoutMsKey = 'timeoutMs';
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
  /// [cancelAll] ended the call, queued or running.
  static const String cancelled = 'CANCELLED';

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
    PythonInterpreter? interpreter,
  }) async {
    if (timeout != null && timeout <= Duration.zero) {
      throw ArgumentError.value(timeout, 'timeout', 'must be positive');
    }
    final String? output = await _channel.invokeMethod<String>(
      _pythonCallMethod,
      <String, Object>{
        _algorithmFolderKey: algorithmFolder,
        _pythonFolderKey: pythonFolder,
        _algorithmNameKey: algorithmName,
        _scriptNameKey: scriptName,
        _inputKey: input,
        if (timeout != null) _timeoutMsKey: _wholeMilliseconds(timeout),
        if (interpreter != null) _interpreterKey: interpreter.name,
      },
    );
    return _reply(output, _pythonCallMethod);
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

/// Runs Python algorithms inside a Flutter Windows app's own process.
///
/// The native side of korvel keeps one embedded CPython 3.13 interpreter for
/// the whole process. [Korvel.pythonCall] starts it on first use, runs the
/// `process` function of an algorithm's script with a text, and returns the
/// text that `process` returns.
library;

import 'package:flutter/services.dart';

/// The Dart side of korvel: a thin client of the method channel "korvel",
/// encoded with the standard method codec.
///
/// Calls are answered synchronously on the app's platform thread: a running
/// Python script holds that thread, and with it the app's UI, until its
/// `process` returns. Calls are answered one at a time, in order.
class Korvel {
  /// A client of the plugin. All clients share the one channel and the one
  /// interpreter of the process.
  const Korvel();

  static const MethodChannel _channel = MethodChannel('korvel');

  /// The error code of a [PlatformException] from [pythonCall] when the
  /// interpreter could not be started; its message says why. A later call
  /// tries to start it again.
  static const String pythonInitFailed = 'PY_INIT_FAILED';

  /// The error code of a [PlatformException] for a call whose arguments are
  /// not the five texts that [pythonCall] sends; its message names the key
  /// and what is wrong with it.
  static const String badArguments = 'BAD_ARGS';

  /// The error code of a [PlatformException] for an unforeseen failure of
  /// the native side (such as memory running out) before it could reply.
  static const String internalError = 'INTERNAL_ERROR';

  /// A short text naming the Windows generation the app runs on:
  /// "Windows 10+", "Windows 8", "Windows 7", or "Windows " alone for
  /// anything older.
  ///
  /// Windows reports 10.0 and later only to a process whose executable's
  /// manifest declares Windows 10 support, as the runner of Flutter's app
  /// template does; without it the text is "Windows 8".
  Future<String> getPlatformVersion() async {
    final String? version =
        await _channel.invokeMethod<String>('getPlatformVersion');
    return _text(version, 'getPlatformVersion');
  }

  /// Runs the script `algorithmFolder/algorithmName/scriptName` in the
  /// embedded interpreter: calls the script's module-level
  /// `process(input: str)` and returns what it returns: a `str`, or the
  /// bytes of a `bytes` or `bytearray`, which must then be UTF-8 (the codec
  /// decodes the reply as UTF-8 and throws a [FormatException] otherwise).
  ///
  /// * [algorithmFolder]: the folder that holds the algorithm folders.
  /// * [pythonFolder]: the Python runtime folder. On the first successful
  ///   call its `Scripts`, `Lib\site-packages`, `Lib` and the folder itself
  ///   are put at the front of `sys.path`; later calls do not look at it.
  ///   The interpreter itself starts from the Python runtime that the app
  ///   ships beside its executable (see the README), not from this folder.
  /// * [algorithmName]: the name of one algorithm's folder inside
  ///   [algorithmFolder]. When that folder holds a virtual environment
  ///   `.venv`, its `Scripts` and `Lib\site-packages` are put on `sys.path`.
  /// * [scriptName]: the script's file name inside the algorithm's folder.
  ///   Each script file is loaded once per process, as a module of its own;
  ///   later calls reuse that module and its state.
  /// * [input]: the text handed to `process`.
  ///
  /// A failed script run (script missing, an import that fails, no
  /// `process`, an exception raised in it, a result of another type) is not
  /// an error: the returned text is then the failure's message, such as
  /// `Python script not found: ...` or the Python error with its traceback.
  ///
  /// Throws a [PlatformException] with code [pythonInitFailed]
  /// ("PY_INIT_FAILED") when the interpreter cannot be started, with code
  /// [badArguments] ("BAD_ARGS") for malformed arguments, and with code
  /// [internalError] ("INTERNAL_ERROR") for an unforeseen failure. Throws a
  /// [MissingPluginException] where the plugin is not registered (on any
  /// platform but Windows).
  Future<String> pythonCall({
    required String algorithmFolder,
    required String pythonFolder,
    required String algorithmName,
    required String scriptName,
    required String input,
  }) async {
    final String? output = await _channel.invokeMethod<String>(
      'pythonCall',
      <String, String>{
        'algorithmFolder': algorithmFolder,
        'pythonFolder': pythonFolder,
        'algorithmName': algorithmName,
        'scriptName': scriptName,
        'input': input,
      },
    );
    return _text(output, 'pythonCall');
  }

  static String _text(String? reply, String method) {
    if (reply == null) {
      throw StateError('korvel: "$method" was answered without a text');
    }
    return reply;
  }
}

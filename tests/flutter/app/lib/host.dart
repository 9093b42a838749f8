// The host program's side of a run (tests/flutter/host): what the Dart side
// asks of it on the channel "korvel_flutter_host", in the standard method
// codec, answered on the platform thread.

import 'package:flutter/services.dart';

/// The folders a run works with, given by the host as the entry point's
/// arguments `name=value`.
class RunFolders {
  RunFolders(List<String> arguments)
      : _values = <String, String>{
          for (final String argument in arguments)
            argument.substring(0, argument.indexOf('=')):
                argument.substring(argument.indexOf('=') + 1),
        };

  final Map<String, String> _values;

  String _get(String name) =>
      _values[name] ?? (throw ArgumentError('the host gave no $name='));

  /// korvel's example algorithms (examples/algorithms).
  String get examples => _get('examples');

  /// The algorithms of these tests (tests/flutter/algorithms).
  String get probes => _get('probes');

  /// A Python runtime folder: lib/libpython3.13.so.1.0 and
  /// lib/python3.13/.
  String get python => _get('python');

  /// A folder that holds no Python runtime.
  String get noPython => _get('noPython');
}

class Host {
  static const MethodChannel _channel = MethodChannel('korvel_flutter_host');

  /// How many frames the engine has presented so far.
  static Future<int> presentedFrames() async =>
      (await _channel.invokeMethod<int>('presentedFrames'))!;

  /// Holds the platform thread for [duration] before it answers.
  static Future<void> blockPlatformThread(Duration duration) => _channel
      .invokeMethod<void>('blockPlatformThread', duration.inMilliseconds);

  /// Answered at once with [text], on the platform thread.
  static Future<String?> echo(String text) =>
      _channel.invokeMethod<String>('echo', text);

  /// Answered with [text] from a thread of the host's own, to which the
  /// platform thread hands the response: the hand-overs between threads
  /// that a plugin answering off the platform thread pays.
  static Future<String?> echoFromThread(String text) =>
      _channel.invokeMethod<String>('echoFromThread', text);

  /// Has the host send two messages on [toDart] through the engine's C
  /// API: "ping" with a reply, "ping without a reply" without; true when
  /// both were sent.
  static Future<bool> sendToDart() async =>
      (await _channel.invokeMethod<bool>('sendToDart'))!;

  /// The replies the host has had to its messages on [toDart].
  static Future<List<Object?>> dartReplies() async =>
      (await _channel.invokeListMethod<Object?>('dartReplies'))!;

  /// Where the host sends its messages.
  static const BasicMessageChannel<Object?> toDart =
      BasicMessageChannel<Object?>(
          'korvel_flutter_host/to_dart', StandardMessageCodec());

  /// The next thread the plugin starts fails to start.
  static Future<void> failNextPluginThreadStart() =>
      _channel.invokeMethod<void>('failNextPluginThreadStart');

  /// Hands the host the Dart codec's bytes of the codec case [name]; the
  /// host compares them with its own and answers with what it found wrong
  /// (null for nothing) and the bytes its codec writes for the case.
  static Future<(String?, Uint8List)> codecCase(
      String name, Uint8List dartBytes) async {
    final Map<Object?, Object?> answer = (await _channel
        .invokeMapMethod<Object?, Object?>(
            'codecCase', <String, Object>{'name': name, 'bytes': dartBytes}))!;
    return (answer['problem'] as String?, answer['bytes']! as Uint8List);
  }

  /// The run's verdict. With [shutDown], the host shuts the engine down
  /// once it has answered, while whatever the run left running runs.
  static Future<void> finish({required bool passed, bool shutDown = false}) =>
      _channel.invokeMethod<void>(
          'finish', <String, Object>{'passed': passed, 'shutDown': shutDown});
}

// The Dart API against a mock of the native side on the channel "korvel".
// The mock is installed on a channel made here, not taken from the library,
// so a wrong channel name or codec fails the tests.

import 'package:flutter/services.dart';
import 'package:flutter_test/flutter_test.dart';
import 'package:korvel/korvel.dart';

void main() {
  TestWidgetsFlutterBinding.ensureInitialized();

  const MethodChannel channel = MethodChannel('korvel');
  const Korvel korvel = Korvel();
  final List<MethodCall> calls = <MethodCall>[];
  late Future<Object?> Function(MethodCall call) answer;

  setUp(() {
    calls.clear();
    TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
        .setMockMethodCallHandler(channel, (MethodCall call) async {
      calls.add(call);
      return answer(call);
    });
  });

  tearDown(() {
    TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
        .setMockMethodCallHandler(channel, null);
  });

  Future<String> callWithDistinctTexts() => korvel.pythonCall(
        algorithmFolder: r'C:\Users\Jürgen\algos',
        pythonFolder: r'C:\app\python',
        algorithmName: 'word_stats',
        scriptName: 'main.py',
        input: 'the fox, the dog',
      );

  test('getPlatformVersion sends no arguments and returns the text',
      () async {
    answer = (MethodCall call) async => 'Windows 10+';
    expect(await korvel.getPlatformVersion(), 'Windows 10+');
    expect(calls, hasLength(1));
    expect(calls.single.method, 'getPlatformVersion');
    expect(calls.single.arguments, isNull);
  });

  test('pythonCall sends each text under its own key and returns the output',
      () async {
    answer = (MethodCall call) async => 'output of ${call.arguments['input']}';
    expect(await callWithDistinctTexts(), 'output of the fox, the dog');
    expect(calls, hasLength(1));
    expect(calls.single.method, 'pythonCall');
    expect(calls.single.arguments, <String, String>{
      'algorithmFolder': r'C:\Users\Jürgen\algos',
      'pythonFolder': r'C:\app\python',
      'algorithmName': 'word_stats',
      'scriptName': 'main.py',
      'input': 'the fox, the dog',
    });
  });

  test('error replies arrive as PlatformException with their code and message',
      () async {
    const List<(String, String)> errors = <(String, String)>[
      (Korvel.pythonInitFailed,
          'failed to get the Python codec of the filesystem encoding'),
      (Korvel.badArguments, 'pythonCall: "scriptName" must be a string'),
      (Korvel.internalError, 'std::bad_alloc'),
    ];
    expect(<String>[for (final (String code, _) in errors) code],
        <String>['PY_INIT_FAILED', 'BAD_ARGS', 'INTERNAL_ERROR']);
    for (final (String code, String message) in errors) {
      answer = (MethodCall call) async =>
          throw PlatformException(code: code, message: message);
      await expectLater(
        callWithDistinctTexts(),
        throwsA(isA<PlatformException>()
            .having((PlatformException e) => e.code, 'code', code)
            .having((PlatformException e) => e.message, 'message', message)
            .having((PlatformException e) => e.details, 'details', isNull)),
      );
    }
  });

  test('a reply without a text is an error, not an empty output', () async {
    answer = (MethodCall call) async => null;
    await expectLater(callWithDistinctTexts(), throwsA(isA<StateError>()));
    await expectLater(korvel.getPlatformVersion(), throwsA(isA<StateError>()));
  });

  test('without the native plugin the call fails as a missing plugin',
      () async {
    answer = (MethodCall call) async => throw MissingPluginException();
    await expectLater(
        callWithDistinctTexts(), throwsA(isA<MissingPluginException>()));
  });
}

// The Dart API against a mock of the native side on the channel "korvel".
// The mock is installed on a channel made here, and every text it sees or
// answers is written out as the native side spells it, not taken from the
// library, so a wrong channel name, method, key or code fails the tests.
// scripts/check-channel-contract.py checks these texts against the native
// side's plugin/channel_names.h.

import 'dart:async';

import 'package:flutter/services.dart';
import 'package:flutter_test/flutter_test.dart';
import 'package:korvel/korvel.dart';

void main() {
  TestWidgetsFlutterBinding.ensureInitialized();

  const MethodChannel channel = MethodChannel('korvel');
  const Korvel korvel = Korvel();
  final List<MethodCall> calls = <MethodCall>[];
  late Future<Object?> Function(MethodCall call) answer;

  void mockOn(MethodChannel on) {
    TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
        .setMockMethodCallHandler(on, (MethodCall call) async {
      calls.add(call);
      return answer(call);
    });
  }

  setUp(() {
    calls.clear();
    mockOn(channel);
  });

  tearDown(() {
    TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
        .setMockMethodCallHandler(channel, null);
  });

  Future<String> callWithDistinctTexts(
          {Korvel client = korvel,
          Duration? timeout,
          PythonInterpreter? interpreter}) =>
      client.pythonCall(
        algorithmFolder: r'C:\Users\Jürgen\algos',
        pythonFolder: r'C:\app\python',
        algorithmName: 'word_stats',
        scriptName: 'main.py',
        input: 'the fox, the dog',
        timeout: timeout,
        interpreter: interpreter,
      );

  const Map<String, Object> distinctTexts = <String, Object>{
    'algorithmFolder': r'C:\Users\Jürgen\algos',
    'pythonFolder': r'C:\app\python',
    'algorithmName': 'word_stats',
    'scriptName': 'main.py',
    'input': 'the fox, the dog',
  };

  test('getPlatformVersion sends no arguments and returns the text', () async {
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
    // No "timeoutMs" at all without a timeout.
    expect(calls.single.arguments, distinctTexts);
  });

  test('a timeout is sent as "timeoutMs", whole milliseconds rounded up',
      () async {
    answer = (MethodCall call) async => 'done';
    const List<(Duration, int)> cases = <(Duration, int)>[
      (Duration(milliseconds: 1500), 1500),
      (Duration(microseconds: 1), 1),
      (Duration(microseconds: 1001), 2),
      (Duration(seconds: 2, microseconds: 999), 2001),
      // Beyond 32 bits: the codec sends it as a 64-bit integer.
      (Duration(days: 60), 5184000000),
    ];
    for (final (Duration timeout, int milliseconds) in cases) {
      calls.clear();
      expect(await callWithDistinctTexts(timeout: timeout), 'done');
      expect(calls.single.method, 'pythonCall');
      expect(
          calls.single.arguments,
          <String, Object>{
            ...distinctTexts,
            'timeoutMs': milliseconds,
          },
          reason: '$timeout');
      expect(calls.single.arguments['timeoutMs'], isA<int>());
    }
  });

  test('an interpreter is sent by its name as "interpreter"', () async {
    answer = (MethodCall call) async => 'done';
    for (final (PythonInterpreter interpreter, String name)
        in <(PythonInterpreter, String)>[
      (PythonInterpreter.own, 'own'),
      (PythonInterpreter.shared, 'shared'),
    ]) {
      calls.clear();
      expect(await callWithDistinctTexts(interpreter: interpreter), 'done');
      expect(
          calls.single.arguments,
          <String, Object>{
            ...distinctTexts,
            'interpreter': name,
          },
          reason: '$interpreter');
    }
  });

  test('a timeout that is not positive is refused before anything is sent',
      () async {
    answer = (MethodCall call) async => 'never';
    for (final Duration timeout in <Duration>[
      Duration.zero,
      const Duration(milliseconds: -5),
      const Duration(microseconds: -1),
    ]) {
      await expectLater(
        callWithDistinctTexts(timeout: timeout),
        throwsA(isA<ArgumentError>()
            .having((ArgumentError e) => e.name, 'name', 'timeout')),
      );
    }
    expect(calls, isEmpty);
  });

  test('each error reply of the native side is recognised by its constant',
      () async {
    // The native side's codes, as it spells them, beside the constant an app
    // compares PlatformException.code with.
    final List<(String, String, String)> errors = <(String, String, String)>[
      (
        'PY_INIT_FAILED',
        Korvel.pythonInitFailed,
        'failed to get the Python codec of the filesystem encoding'
      ),
      (
        'BAD_ARGS',
        Korvel.badArguments,
        'pythonCall: "scriptName" must be a string'
      ),
      ('INTERNAL_ERROR', Korvel.internalError, 'std::bad_alloc'),
      ('TIMEOUT', Korvel.timedOut, 'the call ran longer than 250 ms'),
      ('CANCELLED', Korvel.cancelled, 'the call was cancelled'),
    ];
    expect(<String>{
      for (final (_, String constant, _) in errors) constant
    }, hasLength(errors.length), reason: 'two kinds of failure share a code');
    for (final (String wire, String constant, String message) in errors) {
      answer = (MethodCall call) async =>
          throw PlatformException(code: wire, message: message);
      await expectLater(
        callWithDistinctTexts(timeout: const Duration(milliseconds: 250)),
        throwsA(isA<PlatformException>()
            .having((PlatformException e) => e.code, 'code', constant)
            .having((PlatformException e) => e.message, 'message', message)
            .having((PlatformException e) => e.details, 'details', isNull)),
      );
    }
  });

  test('cancelAll sends "pythonCancel" and returns the count', () async {
    for (final int count in <int>[0, 1, 4]) {
      calls.clear();
      answer = (MethodCall call) async => count;
      expect(await korvel.cancelAll(), count);
      expect(calls.single.method, 'pythonCancel');
      expect(calls.single.arguments, isNull);
    }
  });

  test('cancelAll reaches the native side while a call is outstanding',
      () async {
    final Completer<Object?> running = Completer<Object?>();
    answer = (MethodCall call) {
      if (call.method == 'pythonCall') {
        return running.future;
      }
      running.completeError(PlatformException(
          code: 'CANCELLED', message: 'the call was cancelled'));
      return Future<Object?>.value(1);
    };
    // The expectation is attached before the cancel, which fails the call.
    final Future<void> cancelled = expectLater(
        callWithDistinctTexts(),
        throwsA(isA<PlatformException>().having(
            (PlatformException e) => e.code, 'code', Korvel.cancelled)));
    expect(await korvel.cancelAll(), 1);
    await cancelled;
    expect(<String>[for (final MethodCall c in calls) c.method],
        <String>['pythonCall', 'pythonCancel']);
  });

  test('a reply without a value is an error, not an empty output', () async {
    answer = (MethodCall call) async => null;
    await expectLater(callWithDistinctTexts(), throwsA(isA<StateError>()));
    await expectLater(korvel.getPlatformVersion(), throwsA(isA<StateError>()));
    await expectLater(korvel.cancelAll(), throwsA(isA<StateError>()));
  });

  test('without the native plugin the call fails as a missing plugin',
      () async {
    answer = (MethodCall call) async => throw MissingPluginException();
    await expectLater(
        callWithDistinctTexts(), throwsA(isA<MissingPluginException>()));
  });

  test('a client given a channel talks on that channel only', () async {
    const MethodChannel fake = MethodChannel('an app test fake');
    mockOn(fake);
    addTearDown(() => TestDefaultBinaryMessengerBinding
        .instance.defaultBinaryMessenger
        .setMockMethodCallHandler(fake, null));
    // The real channel's mock would answer otherwise.
    TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
        .setMockMethodCallHandler(channel, null);
    answer = (MethodCall call) async => 'from the fake';
    const Korvel client = Korvel(channel: fake);
    expect(await callWithDistinctTexts(client: client), 'from the fake');
    expect(calls.single.arguments, distinctTexts);
    await expectLater(
        korvel.getPlatformVersion(), throwsA(isA<MissingPluginException>()));
  });
}

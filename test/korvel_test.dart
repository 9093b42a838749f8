// The Dart API against a mock of the native side on the channel "korvel".
// The mock is installed on a channel made here, and every text it sees or
// answers is written out as the native side spells it, not taken from the
// library, so a wrong channel name, method, key or code fails the tests.
// scripts/check-channel-contract.py checks these texts against the native
// side's plugin/channel_names.h.

import 'dart:async';
import 'dart:typed_data';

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

  Future<Object?> invokeWith(Object? input,
          {Duration? timeout, PythonInterpreter? interpreter}) =>
      korvel.invoke(
        algorithmFolder: r'C:\Users\Jürgen\algos',
        pythonFolder: r'C:\app\python',
        algorithmName: 'word_stats',
        scriptName: 'main.py',
        input: input,
        timeout: timeout,
        interpreter: interpreter,
      );

  test('invoke sends any codec value as "input" and returns the reply as is',
      () async {
    answer = (MethodCall call) async => call.arguments['input'];
    final List<Object?> values = <Object?>[
      null,
      true,
      -(1 << 62),
      2.5,
      'ü',
      Uint8List.fromList(<int>[0, 255]),
      Int32List.fromList(<int>[-1, 7]),
      Int64List.fromList(<int>[1 << 40]),
      Float32List.fromList(<double>[0.5]),
      Float64List.fromList(<double>[0.1, -2]),
      <Object?>[1, 'x', null, <Object?>[]],
      <Object?, Object?>{
        2: <Object?, Object?>{1: Float64List(3)}
      },
    ];
    for (final Object? value in values) {
      calls.clear();
      expect(await invokeWith(value), value);
      expect(calls.single.method, 'pythonInvoke');
      expect(calls.single.arguments, <String, Object?>{
        'algorithmFolder': r'C:\Users\Jürgen\algos',
        'pythonFolder': r'C:\app\python',
        'algorithmName': 'word_stats',
        'scriptName': 'main.py',
        'input': value,
      });
    }
    calls.clear();
    await invokeWith(1, timeout: const Duration(microseconds: 1500));
    expect(calls.single.arguments['timeoutMs'], 2);
    await expectLater(
        invokeWith(1, timeout: Duration.zero), throwsA(isA<ArgumentError>()));
    for (final (PythonInterpreter interpreter, String name)
        in <(PythonInterpreter, String)>[
      (PythonInterpreter.own, 'own'),
      (PythonInterpreter.shared, 'shared'),
    ]) {
      calls.clear();
      await invokeWith(1, interpreter: interpreter);
      expect(calls.single.arguments['interpreter'], name,
          reason: '$interpreter');
    }
  });

  test('a Python exception from invoke is a KorvelPythonException', () async {
    for (final (String wire, String constant) in <(String, String)>[
      ('PYTHON_ERROR', Korvel.pythonError),
      ('SCRIPT_LOAD_FAILED', Korvel.scriptLoadFailed),
      ('PROCESS_NOT_FOUND', Korvel.processNotFound),
    ]) {
      answer = (MethodCall call) async => throw PlatformException(
            code: wire,
            message: 'ValueError: bad luck',
            details: <String, Object>{
              'type': 'ValueError',
              'message': 'bad luck',
              'traceback': <String>[
                r'C:\a\main.py(2): inner',
                r'C:\a\main.py(4): process'
              ],
            },
          );
      await expectLater(
        invokeWith('luck'),
        throwsA(isA<KorvelPythonException>()
            .having((KorvelPythonException e) => e.code, 'code', constant)
            .having((KorvelPythonException e) => e.type, 'type', 'ValueError')
            .having(
                (KorvelPythonException e) => e.message, 'message', 'bad luck')
            .having(
                (KorvelPythonException e) => e.traceback, 'traceback', <String>[
          r'C:\a\main.py(2): inner',
          r'C:\a\main.py(4): process'
        ]).having((KorvelPythonException e) => e.toString(), 'toString',
                'KorvelPythonException: ValueError: bad luck')),
      );
    }
  });

  test('invoke\'s other failures stay PlatformExceptions with their codes',
      () async {
    final List<(String, String, Object?)> errors = <(String, String, Object?)>[
      ('SCRIPT_NOT_FOUND', Korvel.scriptNotFound, null),
      ('SCRIPT_PATH_INVALID', Korvel.scriptPathInvalid, null),
      (
        'BAD_INPUT',
        Korvel.badInput,
        <String, Object>{'where': 'input[0] (a key)'}
      ),
      (
        'BAD_RESULT',
        Korvel.badResult,
        <String, Object>{'type': 'set', 'where': 'result[2]["x"]'}
      ),
      ('BAD_ARGS', Korvel.badArguments, null),
      ('TIMEOUT', Korvel.timedOut, null),
      ('CANCELLED', Korvel.cancelled, null),
      // A Python code without its details map is no Python exception.
      ('PYTHON_ERROR', Korvel.pythonError, null),
    ];
    for (final (String wire, String constant, Object? details) in errors) {
      answer = (MethodCall call) async =>
          throw PlatformException(code: wire, message: 'm', details: details);
      await expectLater(
        invokeWith(1),
        throwsA(isA<PlatformException>()
            .having((PlatformException e) => e.code, 'code', constant)
            .having((PlatformException e) => e.details, 'details', details)),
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

  group('events and the cancel of one call', () {
    const MethodChannel events = MethodChannel('korvel/events');
    const StandardMethodCodec codec = StandardMethodCodec();
    final List<String> order = <String>[];

    // Sends one event to the library as the native side does.
    Future<void> emit(Object event) =>
        TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
            .handlePlatformMessage(
                'korvel/events', codec.encodeSuccessEnvelope(event), (_) {});

    setUp(() {
      order.clear();
      TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
          .setMockMethodCallHandler(events, (MethodCall call) async {
        order.add('korvel/events ${call.method}');
        expect(call.method, anyOf('listen', 'cancel'));
        return null;
      });
    });

    tearDown(() {
      TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
          .setMockMethodCallHandler(events, null);
    });

    Future<String> callWithCallbacks(List<Object> seen, {bool output = true}) =>
        korvel.pythonCall(
          algorithmFolder: r'C:\Users\Jürgen\algos',
          pythonFolder: r'C:\app\python',
          algorithmName: 'word_stats',
          scriptName: 'main.py',
          input: 'the fox, the dog',
          onProgress: seen.add,
          onOutput: output ? seen.add : null,
        );

    test('a call with callbacks gets its own events, before its result',
        () async {
      answer = (MethodCall call) async {
        order.add(call.method);
        final int id = call.arguments['callId'] as int;
        await emit(<String, Object?>{
          'callId': id,
          'output': <Object>[
            <String, Object>{'stream': 'stdout', 'text': 'a'},
            <String, Object>{'stream': 'stderr', 'text': 'b'},
          ],
          'progress': <String, Object?>{'value': 0.5, 'text': 'half'},
        });
        // Another call's event is not this call's.
        await emit(<String, Object?>{
          'callId': id + 1000,
          'progress': <String, Object?>{'value': 1.0, 'text': null},
        });
        await emit(<String, Object?>{
          'callId': id,
          'progress': <String, Object?>{'value': null, 'text': null},
        });
        return 'done';
      };
      final List<Object> seen = <Object>[];
      expect(await callWithCallbacks(seen), 'done');
      expect(seen, <Object>[
        const KorvelOutputLine(KorvelStream.stdout, 'a'),
        const KorvelOutputLine(KorvelStream.stderr, 'b'),
        const KorvelProgress(0.5, 'half'),
        const KorvelProgress(null, null),
      ]);
      // Listening goes before the call, and ends with the last call.
      expect(order, <String>[
        'korvel/events listen',
        'pythonCall',
        'korvel/events cancel',
      ]);
      final Map<Object?, Object?> arguments =
          calls.single.arguments as Map<Object?, Object?>;
      expect(arguments['callId'], isA<int>());
      expect(arguments['captureOutput'], true);
    });

    test('output is asked for only with onOutput, and ids are never reused',
        () async {
      answer = (MethodCall call) async => 'done';
      expect(await callWithCallbacks(<Object>[], output: false), 'done');
      expect(await callWithCallbacks(<Object>[]), 'done');
      final List<Map<Object?, Object?>> sent = <Map<Object?, Object?>>[
        for (final MethodCall c in calls) c.arguments as Map<Object?, Object?>
      ];
      expect(sent[0].containsKey('captureOutput'), isFalse);
      expect(sent[1]['captureOutput'], true);
      expect(sent[0]['callId'], isNot(sent[1]['callId']));
    });

    test('a started call is cancelled alone, by its id', () async {
      final Completer<Object?> running = Completer<Object?>();
      final List<Object?> cancels = <Object?>[];
      answer = (MethodCall call) {
        if (call.method == 'pythonCall') return running.future;
        cancels.add(call.arguments);
        if (!running.isCompleted) {
          running.completeError(PlatformException(
              code: 'CANCELLED', message: 'the call was cancelled'));
          return Future<Object?>.value(1);
        }
        return Future<Object?>.value(0);
      };
      final KorvelCall<String> call = korvel.startPythonCall(
        algorithmFolder: r'C:\Users\Jürgen\algos',
        pythonFolder: r'C:\app\python',
        algorithmName: 'word_stats',
        scriptName: 'main.py',
        input: 'the fox, the dog',
      );
      final Future<void> failed = expectLater(
          call.result,
          throwsA(isA<PlatformException>().having(
              (PlatformException e) => e.code, 'code', Korvel.cancelled)));
      expect(await call.cancel(), isTrue);
      await failed;
      // Ended already: nothing more to cancel.
      expect(await call.cancel(), isFalse);
      expect(cancels, <Object?>[
        <String, Object>{'callId': call.id},
        <String, Object>{'callId': call.id},
      ]);
      expect(calls.first.arguments['callId'], call.id);
    });

    test(
        'an invoke with callbacks gets its events; a started one cancels alone',
        () async {
      final Completer<Object?> running = Completer<Object?>();
      answer = (MethodCall call) async {
        if (call.method == 'pythonCancel') {
          running.completeError(PlatformException(
              code: 'CANCELLED', message: 'pythonInvoke: cancelled'));
          return 1;
        }
        if (call.arguments['input'] == 'hold') return running.future;
        await emit(<String, Object?>{
          'callId': call.arguments['callId'],
          'output': <Object>[
            <String, Object>{'stream': 'stdout', 'text': 'a'},
          ],
          'progress': <String, Object?>{'value': 0.5, 'text': null},
        });
        return <Object?>[1, 2.5];
      };
      final List<Object> seen = <Object>[];
      expect(
          await korvel.invoke(
            algorithmFolder: 'a',
            pythonFolder: 'p',
            algorithmName: 'n',
            scriptName: 's',
            input: 'x',
            interpreter: PythonInterpreter.own,
            onProgress: seen.add,
            onOutput: seen.add,
          ),
          <Object?>[1, 2.5]);
      expect(seen, <Object>[
        const KorvelOutputLine(KorvelStream.stdout, 'a'),
        const KorvelProgress(0.5, null),
      ]);
      expect(calls.single.method, 'pythonInvoke');
      expect(calls.single.arguments['callId'], isA<int>());
      expect(calls.single.arguments['captureOutput'], true);
      expect(calls.single.arguments['interpreter'], 'own');

      calls.clear();
      final KorvelCall<Object?> call = korvel.startInvoke(
        algorithmFolder: 'a',
        pythonFolder: 'p',
        algorithmName: 'n',
        scriptName: 's',
        input: 'hold',
      );
      final Future<void> failed = expectLater(
          call.result,
          throwsA(isA<PlatformException>().having(
              (PlatformException e) => e.code, 'code', Korvel.cancelled)));
      expect(await call.cancel(), isTrue);
      await failed;
      expect(calls.first.arguments['callId'], call.id);
      expect(calls.first.arguments.containsKey('captureOutput'), isFalse);
      expect(calls.last.arguments, <String, Object>{'callId': call.id});
    });

    test('a timeout that is not positive is refused by startPythonCall too',
        () {
      expect(
          () => korvel.startPythonCall(
                algorithmFolder: 'a',
                pythonFolder: 'p',
                algorithmName: 'n',
                scriptName: 's',
                input: 'i',
                timeout: Duration.zero,
              ),
          throwsArgumentError);
      expect(calls, isEmpty);
    });
  });
}

// The example's logic and its window against a fake native side: a mock
// handler on a channel of the test's own, handed to Korvel, answers as
// korvel's plugin would, and holds a call open until the test answers it.

import 'dart:async';

import 'package:flutter/material.dart';
import 'package:flutter/services.dart';
import 'package:flutter_test/flutter_test.dart';
import 'package:korvel/korvel.dart';
import 'package:korvel_example/algorithm_runner.dart';
import 'package:korvel_example/main.dart';

/// The fake native side: records each call; a "pythonCall" waits for
/// [answer], "pythonCancel" ends the waiting call it names (or all) as korvel
/// does, and [emit] sends an event of a call as korvel does.
class FakeKorvelPlugin {
  FakeKorvelPlugin() {
    final TestDefaultBinaryMessenger messenger =
        TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger;
    messenger.setMockMethodCallHandler(channel, _handle);
    messenger.setMockMethodCallHandler(
        MethodChannel(events.name), (MethodCall call) async => null);
  }

  static const MethodChannel channel = MethodChannel('korvel example fake');
  static const EventChannel events = EventChannel('korvel example fake/events');

  final List<MethodCall> calls = <MethodCall>[];
  final Map<int, Completer<Object?>> _outstanding = <int, Completer<Object?>>{};

  Korvel get korvel => const Korvel(channel: channel, events: events);

  /// The ids of the calls not answered yet, oldest first.
  List<int> get outstanding => _outstanding.keys.toList();

  Future<Object?> _handle(MethodCall call) {
    calls.add(call);
    switch (call.method) {
      case 'pythonCall':
        final Completer<Object?> reply = Completer<Object?>();
        _outstanding[call.arguments['callId'] as int] = reply;
        return reply.future;
      case 'pythonCancel':
        final Object? id =
            (call.arguments as Map<Object?, Object?>?)?['callId'];
        final List<int> ids = id == null ? outstanding : <int>[id as int];
        int count = 0;
        for (final int id in ids) {
          final Completer<Object?>? reply = _outstanding.remove(id);
          if (reply == null) continue;
          ++count;
          reply.completeError(
              PlatformException(code: 'CANCELLED', message: 'cancelled'));
        }
        return Future<Object?>.value(count);
    }
    throw MissingPluginException();
  }

  /// Completes the oldest outstanding "pythonCall" with [output].
  void answer(String output) {
    _outstanding.remove(outstanding.first)!.complete(output);
  }

  /// Fails the oldest outstanding "pythonCall" with [error], if there is one.
  void answerError(Object error) {
    if (_outstanding.isEmpty) return;
    _outstanding.remove(outstanding.first)!.completeError(error);
  }

  /// Sends [event] for the call numbered [id] on the event channel.
  Future<void> emit(int id, Map<String, Object?> event) =>
      TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger
          .handlePlatformMessage(
              events.name,
              const StandardMethodCodec().encodeSuccessEnvelope(
                  <String, Object?>{'callId': id, ...event}),
              (_) {});

  void close() {
    final TestDefaultBinaryMessenger messenger =
        TestDefaultBinaryMessengerBinding.instance.defaultBinaryMessenger;
    messenger.setMockMethodCallHandler(channel, null);
    messenger.setMockMethodCallHandler(MethodChannel(events.name), null);
  }
}

void main() {
  TestWidgetsFlutterBinding.ensureInitialized();

  late FakeKorvelPlugin plugin;
  late AlgorithmRunner runner;
  late List<RunStatus> seen;

  setUp(() {
    plugin = FakeKorvelPlugin();
    runner = AlgorithmRunner(
      korvel: plugin.korvel,
      algorithmFolder: r'C:\app\algorithms',
      pythonFolder: r'C:\app\python',
    );
    seen = <RunStatus>[];
    runner.addListener(() => seen.add(runner.status));
  });

  tearDown(() {
    runner.dispose();
    plugin.close();
  });

  test('a run calls the chosen algorithm with its timeout and shows the reply',
      () async {
    runner.algorithm = exampleAlgorithms[1];
    runner.timeout = const Duration(seconds: 3);
    seen.clear();
    final Future<void> run = runner.run('some text');
    await pumpEventQueue();
    expect(runner.isRunning, isTrue);
    expect(runner.text, isEmpty);
    expect(plugin.calls.single.method, 'pythonCall');
    expect(plugin.calls.single.arguments, <String, Object>{
      'algorithmFolder': r'C:\app\algorithms',
      'pythonFolder': r'C:\app\python',
      'algorithmName': 'slow_letters',
      'scriptName': 'main.py',
      'input': 'some text',
      'timeoutMs': 3000,
      'callId': isA<int>(),
      'captureOutput': true,
    });

    plugin.answer('9 letters');
    await run;
    expect(runner.status, RunStatus.succeeded);
    expect(runner.text, '9 letters');
    expect(runner.took, isNotNull);
    expect(seen, <RunStatus>[RunStatus.running, RunStatus.succeeded]);
  });

  test('without a timeout no "timeoutMs" is sent', () async {
    runner.timeout = null;
    final Future<void> run = runner.run('x');
    await pumpEventQueue();
    expect(
        (plugin.calls.single.arguments as Map<Object?, Object?>)
            .containsKey('timeoutMs'),
        isFalse);
    plugin.answer('done');
    await run;
  });

  test('each error reply becomes its status and a text that says why',
      () async {
    final List<(Object, RunStatus, String)> cases =
        <(Object, RunStatus, String)>[
      (
        PlatformException(code: 'TIMEOUT', message: 'ran longer than 1000 ms'),
        RunStatus.timedOut,
        'Timed out: ran longer than 1000 ms',
      ),
      (
        PlatformException(code: 'CANCELLED', message: 'cancelled'),
        RunStatus.cancelled,
        'Cancelled.',
      ),
      (
        PlatformException(
            code: 'PY_INIT_FAILED', message: 'Failed to import encodings'),
        RunStatus.failed,
        'korvel failed: PY_INIT_FAILED: Failed to import encodings',
      ),
      (
        MissingPluginException(),
        RunStatus.failed,
        'korvel is not registered here: run the example on Windows.',
      ),
    ];
    for (final (Object error, RunStatus status, String text) in cases) {
      final Future<void> run = runner.run('x');
      await pumpEventQueue();
      plugin.answerError(error);
      await run;
      expect(runner.status, status, reason: '$error');
      expect(runner.text, text);
      expect(runner.isRunning, isFalse);
    }
  });

  test('Cancel sends "pythonCancel" for the run and the run ends as cancelled',
      () async {
    final Future<void> run = runner.run('x');
    await pumpEventQueue();
    final int id = plugin.outstanding.single;
    await runner.cancel();
    await run;
    expect(<String>[for (final MethodCall c in plugin.calls) c.method],
        <String>['pythonCall', 'pythonCancel']);
    expect(plugin.calls.last.arguments, <String, Object>{'callId': id});
    expect(runner.status, RunStatus.cancelled);
  });

  test('the live field cancels the stale call and shows the latest result',
      () async {
    final Future<void> first = runner.live('a');
    await pumpEventQueue();
    final Future<void> second = runner.live('a b');
    await pumpEventQueue();
    // The first was cancelled by its own id; the second still runs.
    expect(<String>[for (final MethodCall c in plugin.calls) c.method],
        <String>['pythonCall', 'pythonCall', 'pythonCancel']);
    final int stale = plugin.calls[0].arguments['callId'] as int;
    final int latest = plugin.calls[1].arguments['callId'] as int;
    expect(plugin.calls.last.arguments, <String, Object>{'callId': stale});
    expect(plugin.outstanding, <int>[latest]);
    plugin.answer('2 words');
    await Future.wait(<Future<void>>[first, second]);
    expect(runner.liveText, '2 words');
    expect(plugin.calls[1].arguments['algorithmName'], 'word_count');
  });

  test(
      'while a call is outstanding Run does nothing; when idle Cancel sends '
      'nothing', () async {
    await runner.cancel();
    expect(plugin.calls, isEmpty);
    final Future<void> first = runner.run('first');
    await pumpEventQueue();
    await runner.run('second');
    expect(plugin.calls, hasLength(1));
    plugin.answer('one reply');
    await first;
    expect(runner.text, 'one reply');
  });

  testWidgets('the window turns its progress indicator while a call runs',
      (WidgetTester tester) async {
    await tester.pumpWidget(KorvelExampleApp(runner: runner));
    expect(find.byType(LinearProgressIndicator), findsNothing);

    await tester.enterText(find.byKey(const Key('input')), 'typed text');
    await tester.tap(find.byKey(const Key('run')));
    await tester.pump();
    expect(find.byType(LinearProgressIndicator), findsOneWidget);
    expect(plugin.calls.single.arguments['input'], 'typed text');
    // The indicator is animated: a later frame still shows it.
    await tester.pump(const Duration(milliseconds: 500));
    expect(find.byType(LinearProgressIndicator), findsOneWidget);

    // The script's progress and output lines show as they come.
    final int id = plugin.outstanding.single;
    await plugin.emit(id, <String, Object?>{
      'progress': <String, Object?>{'value': 0.25, 'text': 'step 1 of 4'},
      'output': <Object>[
        <String, Object>{'stream': 'stderr', 'text': 'step 1: 5 letters'},
      ],
    });
    await tester.pump();
    expect(
        tester
            .widget<LinearProgressIndicator>(
                find.byType(LinearProgressIndicator))
            .value,
        0.25);
    expect(find.text('step 1 of 4'), findsOneWidget);
    expect(find.text('step 1: 5 letters'), findsOneWidget);

    plugin.answer('the reply');
    await tester.pump();
    await tester.pump();
    expect(find.byType(LinearProgressIndicator), findsNothing);
    expect(tester.widget<SelectableText>(find.byKey(const Key('result'))).data,
        'the reply');
  });
}

// The example app end to end: its real widgets and runner, against korvel's
// real plugin and CPython, driven as a user would: type a text, pick each
// bundled algorithm, run it, cancel a slow one, let one time out. Built as a
// release app and run on Flutter's engine by korvel's flutter step
// (tests/flutter/host, see doc/flutter.md), which passes the folders as
// `algorithms=...` and `python=...` and takes the verdict on its channel
// "korvel_flutter_host".

import 'package:flutter/material.dart';
import 'package:flutter/services.dart';
import 'package:flutter_test/flutter_test.dart';
import 'package:korvel_example/algorithm_runner.dart';
import 'package:korvel_example/main.dart';

const MethodChannel _host = MethodChannel('korvel_flutter_host');

void main(List<String> arguments) {
  final Map<String, String> folders = <String, String>{
    for (final String argument in arguments)
      argument.substring(0, argument.indexOf('=')):
          argument.substring(argument.indexOf('=') + 1),
  };
  LiveTestWidgetsFlutterBinding.ensureInitialized().framePolicy =
      LiveTestWidgetsFlutterBindingFramePolicy.fullyLive;
  bool passed = false;
  tearDownAll(() => _host.invokeMethod<void>(
      'finish', <String, Object>{'passed': passed, 'shutDown': false}));

  testWidgets('the example app, driven', (WidgetTester tester) async {
    final AlgorithmRunner runner = AlgorithmRunner(
      algorithmFolder: folders['algorithms'],
      pythonFolder: folders['python'],
    );
    addTearDown(runner.dispose);
    await tester.pumpWidget(KorvelExampleApp(runner: runner));

    Future<void> choose<T>(String shown) async {
      await tester.tap(find.byType(DropdownButton<T>));
      await tester.pumpAndSettle();
      // The menu's entry, above the button's own.
      await tester.tap(find.text(shown).last);
      await tester.pumpAndSettle();
    }

    // Pumps frames until the run has ended, as the window shows it.
    Future<void> waitForTheReply() async {
      final Stopwatch waited = Stopwatch()..start();
      while (runner.isRunning) {
        expect(waited.elapsed, lessThan(const Duration(seconds: 30)));
        await tester.pump(const Duration(milliseconds: 50));
      }
      await tester.pumpAndSettle();
    }

    String result() =>
        tester.widget<SelectableText>(find.byKey(const Key('result'))).data!;

    Future<void> run(String input) async {
      await tester.enterText(find.byKey(const Key('input')), input);
      await tester.tap(find.byKey(const Key('run')));
      await tester.pump();
    }

    await choose<Algorithm>(exampleAlgorithms[0].title);
    await run('The fox and the dog, the end');
    await waitForTheReply();
    expect(result(),
        '7 words, 5 distinct; most common: the (3), fox (1), and (1) [call 1]');
    expect(find.textContaining(RegExp(r'^Done after \d+ ms$')), findsOneWidget);

    await choose<Algorithm>(exampleAlgorithms[2].title);
    await run(' 1,000 ');
    await waitForTheReply();
    expect(result(), '168 primes below 1,000');

    // The slow one: while it runs the window shows its progress and takes
    // the cancel.
    await choose<Algorithm>(exampleAlgorithms[1].title);
    await choose<Duration?>('Timeout 10 s');
    await run('Grüße, 42!');
    expect(find.byType(LinearProgressIndicator), findsOneWidget);
    await tester.pump(const Duration(milliseconds: 300));
    expect(find.byType(LinearProgressIndicator), findsOneWidget);
    await tester.tap(find.byKey(const Key('cancel')));
    await waitForTheReply();
    expect(result(), 'Cancelled.');
    expect(find.textContaining(RegExp(r'^Cancelled after \d+ ms$')),
        findsOneWidget);

    await choose<Duration?>('Timeout 1 s');
    await run('Grüße, 42!');
    await waitForTheReply();
    expect(result(),
        'Timed out: pythonCall: the call ran longer than its limit of 1000 ms');

    await choose<Duration?>('No timeout');
    await run('Grüße, 42!');
    await waitForTheReply();
    // The module's state counts the two calls that were interrupted.
    expect(
        result(),
        '5 letters in 10 characters, after 4 s of work '
        '[call 3; 2 interrupted so far]');
    // It told its progress and wrote a line on each step.
    expect(runner.progress, 1.0);
    expect(runner.output, hasLength(20));
    expect(runner.output.last.text, 'step 20: 5 letters so far');

    // Typing into the live field: each keystroke's call cancels the one
    // before; the last text's count shows.
    for (final String text in <String>['a', 'a b', 'a b c']) {
      await tester.enterText(find.byKey(const Key('live')), text);
      await tester.pump();
    }
    final Stopwatch waited = Stopwatch()..start();
    while (!runner.liveText.startsWith('3 words')) {
      expect(waited.elapsed, lessThan(const Duration(seconds: 30)));
      await tester.pump(const Duration(milliseconds: 50));
    }
    passed = true;
  });
}

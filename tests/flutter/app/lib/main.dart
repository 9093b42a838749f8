// The entry points of korvel's end-to-end test app, one a run of the host
// program (tests/flutter/host), which names it and passes the folders: each
// runs its cases, prints them and tells the host its verdict.

import 'dart:async';

import 'package:flutter/widgets.dart';
import 'package:korvel/korvel.dart';

import 'bench.dart';
import 'call_cases.dart';
import 'case_table.dart';
import 'codec_cases.dart';
import 'frames.dart';
import 'host.dart';

Future<void> _report(Future<CaseTable> Function() run) async {
  WidgetsFlutterBinding.ensureInitialized();
  bool passed = false;
  try {
    final CaseTable table = await run();
    table.printSummary();
    passed = table.passed;
  } catch (error, stack) {
    print('the run failed: $error\n$stack');
  }
  await Host.finish(passed: passed);
}

void main(List<String> arguments) =>
    _report(() => runCallCases(RunFolders(arguments)));

@pragma('vm:entry-point')
void codec(List<String> arguments) => _report(runCodecCases);

@pragma('vm:entry-point')
void frames(List<String> arguments) =>
    _report(() => runFrameCases(RunFolders(arguments)));

@pragma('vm:entry-point')
Future<void> bench(List<String> arguments) async {
  WidgetsFlutterBinding.ensureInitialized();
  await runBench(RunFolders(arguments));
  await Host.finish(passed: true);
}

/// Leaves a call running, asleep in C where korvel's interruption does not
/// reach it, and has the host shut the engine down: the shutdown waits
/// korvel's bound (5 s) for the interpreter, and the call ends after the
/// engine is gone (6 s), while the host watches for a response.
@pragma('vm:entry-point')
Future<void> shutdownDuringCall(List<String> arguments) async {
  WidgetsFlutterBinding.ensureInitialized();
  final RunFolders folders = RunFolders(arguments);
  unawaited(const Korvel()
      .pythonCall(
          algorithmFolder: folders.probes,
          pythonFolder: folders.python,
          algorithmName: 'probe',
          scriptName: 'sleeps.py',
          input: '6')
      .then((String text) => print('FAIL: a reply came: $text'),
          onError: (Object error) => print('FAIL: an error came: $error')));
  await Future<void>.delayed(const Duration(milliseconds: 500));
  await Host.finish(passed: true, shutDown: true);
}

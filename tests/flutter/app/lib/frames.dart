// Frames while Python runs: the engine keeps presenting frames at its full
// rate while a call holds the GIL for 2 s, because the call runs on
// korvel's Python thread and the platform thread, which runs the UI isolate
// as on Windows, stays free. The control holds the platform thread itself
// for 2 s: there the frames stop, so the count can see a held thread.

import 'package:flutter/widgets.dart';
import 'package:korvel/korvel.dart';

import 'case_table.dart';
import 'host.dart';

/// Presented frames a second while [during] runs.
Future<double> _frameRate(Future<void> Function() during) async {
  final Stopwatch stopwatch = Stopwatch()..start();
  final int before = await Host.presentedFrames();
  await during();
  final int after = await Host.presentedFrames();
  return (after - before) / (stopwatch.elapsedMicroseconds / 1e6);
}

Future<CaseTable> runFrameCases(RunFolders folders) async {
  // An animation that asks for a frame at every vsync.
  runApp(const Directionality(
    textDirection: TextDirection.ltr,
    child: Center(child: _Spinner()),
  ));
  const Duration span = Duration(seconds: 2);
  // Past the first frames and the interpreter's start.
  await const Korvel().pythonCall(
      algorithmFolder: folders.probes,
      pythonFolder: folders.python,
      algorithmName: 'probe',
      scriptName: 'echo.py',
      input: 'warm');
  await Future<void>.delayed(const Duration(milliseconds: 500));

  final double idle = await _frameRate(() => Future<void>.delayed(span));
  final double python = await _frameRate(() => const Korvel().pythonCall(
      algorithmFolder: folders.probes,
      pythonFolder: folders.python,
      algorithmName: 'probe',
      scriptName: 'busy.py',
      input: '${span.inMilliseconds / 1000}'));
  final double held = await _frameRate(() => Host.blockPlatformThread(span));

  String ratio(double rate) => (rate / idle).toStringAsFixed(2);
  print('frames: idle ${idle.toStringAsFixed(1)}/s; during a 2 s Python call '
      'holding the GIL ${python.toStringAsFixed(1)}/s (ratio ${ratio(python)}); '
      'platform thread held 2 s (control) ${held.toStringAsFixed(1)}/s '
      '(ratio ${ratio(held)})');

  final CaseTable table = CaseTable('frames while Python runs');
  await table.run(
      'frames come while idle',
      () async =>
          idle > 10 ? null : 'only ${idle.toStringAsFixed(1)} frames/s');
  await table.run('a 2 s Python call keeps the frame rate',
      () async => python >= 0.8 * idle ? null : 'ratio ${ratio(python)}');
  await table.run('a held platform thread stops the frames (control)',
      () async => held <= 0.5 * idle ? null : 'ratio ${ratio(held)}');
  return table;
}

class _Spinner extends StatefulWidget {
  const _Spinner();

  @override
  State<_Spinner> createState() => _SpinnerState();
}

class _SpinnerState extends State<_Spinner>
    with SingleTickerProviderStateMixin {
  late final AnimationController _turns =
      AnimationController(vsync: this, duration: const Duration(seconds: 1))
        ..repeat();

  @override
  void dispose() {
    _turns.dispose();
    super.dispose();
  }

  @override
  Widget build(BuildContext context) => RotationTransition(
        turns: _turns,
        child: const SizedBox.square(
            dimension: 100, child: ColoredBox(color: Color(0xFF008080))),
      );
}

// The benchmark row: a 16 B "pythonCall" round trip through the real engine
// against the engine's own round trip with a reply the host writes at once,
// and against the same reply sent from a thread of the host's own (the
// hand-overs between threads alone), in one run, rounds of each taken in
// turn.

import 'package:korvel/korvel.dart';

import 'host.dart';

const int _rounds = 15;
const int _callsPerRound = 400;

Future<void> runBench(RunFolders folders) async {
  const String text = '16 bytes of text';
  Future<void> python() => const Korvel().pythonCall(
      algorithmFolder: folders.probes,
      pythonFolder: folders.python,
      algorithmName: 'probe',
      scriptName: 'echo.py',
      input: text);
  Future<void> host() => Host.echo(text);
  Future<void> hostThread() => Host.echoFromThread(text);

  Future<double> microsecondsPerCall(Future<void> Function() call) async {
    final Stopwatch stopwatch = Stopwatch()..start();
    for (int i = 0; i < _callsPerRound; i++) {
      await call();
    }
    return stopwatch.elapsedMicroseconds / _callsPerRound;
  }

  // Warm: the interpreter, the module, the engine's paths.
  await microsecondsPerCall(python);
  await microsecondsPerCall(host);
  await microsecondsPerCall(hostThread);
  final List<double> pythonTimes = <double>[];
  final List<double> hostTimes = <double>[];
  final List<double> hostThreadTimes = <double>[];
  for (int round = 0; round < _rounds; round++) {
    hostTimes.add(await microsecondsPerCall(host));
    hostThreadTimes.add(await microsecondsPerCall(hostThread));
    pythonTimes.add(await microsecondsPerCall(python));
  }
  double median(List<double> values) =>
      (values.toList()..sort())[values.length ~/ 2];
  final double pythonMedian = median(pythonTimes);
  final double hostMedian = median(hostTimes);
  final double hostThreadMedian = median(hostThreadTimes);
  print('bench: 16 B round trip through the real engine, median of $_rounds '
      'rounds of $_callsPerRound: pythonCall ${pythonMedian.toStringAsFixed(1)} us, '
      'host reply at once ${hostMedian.toStringAsFixed(1)} us '
      '(ratio ${(pythonMedian / hostMedian).toStringAsFixed(2)}), '
      'host reply from its own thread ${hostThreadMedian.toStringAsFixed(1)} us '
      '(ratio ${(pythonMedian / hostThreadMedian).toStringAsFixed(2)})');
}

// The korvel example app: type a text, pick an algorithm and a timeout, run
// it. While a slow algorithm runs, its progress bar follows what the script
// reports, its output lines show, and the window keeps taking input: korvel
// runs Python on a thread of its own. The live field recomputes on every
// keystroke, cancelling the call for the text before.

import 'package:flutter/material.dart';
import 'package:korvel/korvel.dart';

import 'algorithm_runner.dart';

void main() {
  runApp(const KorvelExampleApp());
}

/// The example's window. [runner] replaces the runner it would make, for
/// tests.
class KorvelExampleApp extends StatefulWidget {
  const KorvelExampleApp({super.key, this.runner});

  final AlgorithmRunner? runner;

  @override
  State<KorvelExampleApp> createState() => _KorvelExampleAppState();
}

class _KorvelExampleAppState extends State<KorvelExampleApp> {
  late final AlgorithmRunner _runner = widget.runner ?? AlgorithmRunner();
  final TextEditingController _input = TextEditingController(
      text: 'the quick brown fox jumps over the lazy dog');

  @override
  void dispose() {
    _input.dispose();
    if (widget.runner == null) {
      _runner.dispose();
    }
    super.dispose();
  }

  @override
  Widget build(BuildContext context) {
    return MaterialApp(
      title: 'korvel example',
      theme: ThemeData(colorSchemeSeed: Colors.teal, useMaterial3: true),
      home: Scaffold(
        appBar: AppBar(title: const Text('korvel example')),
        body: Padding(
          padding: const EdgeInsets.all(16),
          child: AnimatedBuilder(
            animation: _runner,
            builder: (BuildContext context, Widget? child) => _body(context),
          ),
        ),
      ),
    );
  }

  Widget _body(BuildContext context) {
    final bool running = _runner.isRunning;
    return Column(
      crossAxisAlignment: CrossAxisAlignment.stretch,
      children: <Widget>[
        TextField(
          key: const Key('input'),
          controller: _input,
          minLines: 1,
          maxLines: 4,
          decoration: InputDecoration(
            border: const OutlineInputBorder(),
            labelText: 'Text for the algorithm',
            helperText: _runner.algorithm.hint,
          ),
        ),
        const SizedBox(height: 12),
        Wrap(
          spacing: 12,
          runSpacing: 8,
          crossAxisAlignment: WrapCrossAlignment.center,
          children: <Widget>[
            DropdownButton<Algorithm>(
              value: _runner.algorithm,
              onChanged: running
                  ? null
                  : (Algorithm? value) {
                      if (value != null) {
                        _runner.algorithm = value;
                      }
                    },
              items: <DropdownMenuItem<Algorithm>>[
                for (final Algorithm algorithm in exampleAlgorithms)
                  DropdownMenuItem<Algorithm>(
                    value: algorithm,
                    child: Text(algorithm.title),
                  ),
              ],
            ),
            DropdownButton<Duration?>(
              value: _runner.timeout,
              onChanged:
                  running ? null : (Duration? value) => _runner.timeout = value,
              items: <DropdownMenuItem<Duration?>>[
                for (final Duration? timeout in exampleTimeouts)
                  DropdownMenuItem<Duration?>(
                    value: timeout,
                    child: Text(timeout == null
                        ? 'No timeout'
                        : 'Timeout ${timeout.inSeconds} s'),
                  ),
              ],
            ),
            FilledButton(
              key: const Key('run'),
              onPressed: running ? null : () => _runner.run(_input.text),
              child: const Text('Run'),
            ),
            OutlinedButton(
              key: const Key('cancel'),
              onPressed: running ? _runner.cancel : null,
              child: const Text('Cancel'),
            ),
          ],
        ),
        const SizedBox(height: 16),
        if (running) ...<Widget>[
          LinearProgressIndicator(value: _runner.progress),
          const SizedBox(height: 8),
          Text(_runner.progressText ??
              'Running ${_runner.algorithm.title}; the window stays '
                  'responsive: type, resize, or cancel.'),
        ] else if (_runner.status != RunStatus.idle)
          Text(_statusLine(), style: Theme.of(context).textTheme.labelLarge),
        const SizedBox(height: 8),
        Expanded(
          child: SingleChildScrollView(
            child: SelectableText(_runner.text, key: const Key('result')),
          ),
        ),
        if (_runner.output.isNotEmpty)
          SizedBox(
            height: 96,
            child: ListView(
              key: const Key('output'),
              reverse: true,
              children: <Widget>[
                for (final KorvelOutputLine line in _runner.output.reversed)
                  Text(
                    line.text,
                    style: TextStyle(
                      fontFamily: 'monospace',
                      color: line.stream == KorvelStream.stderr
                          ? Theme.of(context).colorScheme.error
                          : null,
                    ),
                  ),
              ],
            ),
          ),
        const Divider(),
        TextField(
          key: const Key('live'),
          onChanged: _runner.live,
          decoration: const InputDecoration(
            border: OutlineInputBorder(),
            labelText: 'Live word count: recomputed on every keystroke',
          ),
        ),
        const SizedBox(height: 8),
        Text(_runner.liveText, key: const Key('liveResult')),
      ],
    );
  }

  String _statusLine() {
    final Duration? took = _runner.took;
    final String time = took == null ? '' : ' after ${took.inMilliseconds} ms';
    return switch (_runner.status) {
      RunStatus.succeeded => 'Done$time',
      RunStatus.timedOut => 'Timed out$time',
      RunStatus.cancelled => 'Cancelled$time',
      RunStatus.failed => 'Failed$time',
      RunStatus.idle || RunStatus.running => '',
    };
  }
}

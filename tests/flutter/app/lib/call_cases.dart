// package:korvel's Korvel against the real plugin and CPython 3.13, through
// Flutter's engine: each case is what an app sees.

import 'dart:async';

import 'package:flutter/services.dart';
import 'package:korvel/korvel.dart';

import 'case_table.dart';
import 'host.dart';

const Korvel korvel = Korvel();

/// The cases, in an order that matters for the first three: the first
/// thread start fails, then the interpreter's start, before anything has
/// started it.
Future<CaseTable> runCallCases(RunFolders folders) async {
  final CaseTable table = CaseTable('korvel through the real engine');

  Future<String> probe(String script, String input,
          {Duration? timeout, String? pythonFolder}) =>
      korvel.pythonCall(
        algorithmFolder: folders.probes,
        pythonFolder: pythonFolder ?? folders.python,
        algorithmName: 'probe',
        scriptName: script,
        input: input,
        timeout: timeout,
      );

  Future<String> example(String algorithm, String input) => korvel.pythonCall(
        algorithmFolder: folders.examples,
        pythonFolder: folders.python,
        algorithmName: algorithm,
        scriptName: 'main.py',
        input: input,
      );

  await table.run('INTERNAL_ERROR: the Python thread cannot start', () async {
    await Host.failNextPluginThreadStart();
    return _fails(probe('echo.py', 'x'), Korvel.internalError,
        'Resource temporarily unavailable');
  });
  await table.run('PY_INIT_FAILED: no runtime in pythonFolder', () async {
    return _fails(
        probe('echo.py', 'x', pythonFolder: folders.noPython),
        Korvel.pythonInitFailed,
        // Neither the folder nor the host's own folder has the runtime.
        'libpython3.13.so.1.0 was not found: neither '
        '${folders.noPython}/lib/libpython3.13.so.1.0 nor ');
  });
  await table.run('the next call starts the interpreter', () async {
    return same(await probe('echo.py', 'started'), 'started');
  });

  for (final (String algorithm, String input, String output)
      in <(String, String, String)>[
    (
      'word_stats',
      'Der Hund, der Hund!',
      '{"words": 4, "top": [["der", 2], ["hund", 2]], "call": 1}'
    ),
    (
      'slugger',
      'Grüße aus Köln: Python in Flutter!',
      'grusse-aus-koln-python-in-flutter'
    ),
    (
      'series_stats',
      '3, 5, 7, 9, 11',
      '{"count": 5, "mean": 7.0, "std": 2.8284271247461903, "median": 7.0, '
          '"min": 3.0, "max": 11.0, "slope": 2.0, "intercept": 3.0}'
    ),
  ]) {
    await table.run('example $algorithm',
        () async => same(await example(algorithm, input), output));
  }

  final String sixteenMiB = 'korvel 16 MiB. ' * (16 * 1024 * 1024 ~/ 15) +
      'x' * (16 * 1024 * 1024 % 15);
  for (final (String name, String text) in <(String, String)>[
    ('ASCII', 'the quick brown fox jumps over the lazy dog'),
    ('empty', ''),
    ('Latin', 'Grüße, Ærøskøbing, façade, naïve, ¿qué?'),
    ('CJK', '漢字とかな、한국어, 中文'),
    ('RTL', 'שלום עולם; مرحبا بالعالم'),
    ('emoji sequences', '👨‍👩‍👧‍👦 🇩🇪 👍🏽 1️⃣ 🏳️‍🌈'),
    ('NUL inside', 'before\u0000after\u0000'),
    ('16 MiB', sixteenMiB),
  ]) {
    await table.run('text round trip: $name', () async {
      final String back = await probe('echo.py', text);
      return back.length != text.length
          ? 'length ${back.length}, expected ${text.length}'
          : same(back == text, true);
    });
  }

  await table.run('failure as text: no such script', () async {
    final String text = await probe('absent.py', 'x');
    return _starts(
        text, 'Python script not found: ${folders.probes}/probe/absent.py');
  });
  await table.run('failure as text: process raises', () async {
    return _starts(
        await probe('raises.py', 'x'), 'ValueError: refused: x\n\nAt:\n');
  });
  await table.run('failure as text: no process', () async {
    return same(await probe('no_process.py', 'x'),
        "AttributeError: module 'no_process' has no attribute 'process'");
  });
  await table.run('failure as text: process returns an int', () async {
    return _starts(await probe('returns_int.py', 'x'),
        "Unable to cast Python instance of type <class 'int'>");
  });

  await table.run('BAD_ARGS: a key of the wrong type', () async {
    const MethodChannel channel = MethodChannel('korvel');
    return _fails(
        channel.invokeMethod<String>('pythonCall', <String, Object>{
          'algorithmFolder': folders.probes,
          'pythonFolder': folders.python,
          'algorithmName': 'probe',
          'scriptName': 5,
          'input': 'x',
        }),
        Korvel.badArguments,
        'pythonCall: "scriptName" must be a string');
  });
  await table.run('BAD_ARGS: a NUL in a name', () async {
    return _fails(
        korvel.pythonCall(
          algorithmFolder: folders.probes,
          pythonFolder: folders.python,
          algorithmName: 'pro\u0000be',
          scriptName: 'echo.py',
          input: 'x',
        ),
        Korvel.badArguments,
        'pythonCall: "algorithmName" must not hold a NUL character');
  });

  await table.run('TIMEOUT: a busy script is interrupted at its limit',
      () async {
    final String before = await probe('counter.py', '');
    final String? timedOut = await _fails(
        probe('busy.py', '30', timeout: const Duration(milliseconds: 300)),
        Korvel.timedOut,
        'pythonCall: the call ran longer than its limit of 300 ms');
    // The interpreter and the module's state remain.
    return timedOut ??
        same(await probe('counter.py', ''), '${int.parse(before) + 1}');
  });

  await table.run('CANCELLED: cancelAll ends the running and queued calls',
      () async {
    final List<Future<String?>> ended = <Future<String?>>[
      _fails(probe('busy.py', '30'), Korvel.cancelled,
          'pythonCall: cancelled by pythonCancel'),
      for (int i = 0; i < 2; i++)
        _fails(probe('echo.py', 'queued $i'), Korvel.cancelled,
            'pythonCall: cancelled by pythonCancel'),
    ];
    await Future<void>.delayed(const Duration(milliseconds: 200));
    final String? count = same(await korvel.cancelAll(), 3);
    final List<String?> problems = await Future.wait(ended);
    final String? after = same(await probe('echo.py', 'after'), 'after');
    return <String?>[count, ...problems, after].whereType<String>().firstOrNull;
  });
  await table.run('cancelAll with nothing outstanding', () async {
    return same(await korvel.cancelAll(), 0);
  });

  await table.run('200 calls in flight complete in call order', () async {
    final List<int> completed = <int>[];
    final List<Future<String?>> calls = <Future<String?>>[
      for (int i = 0; i < 200; i++)
        probe('echo.py', 'call $i').then((String text) {
          completed.add(i);
          return same(text, 'call $i');
        }),
    ];
    final List<String?> problems = await Future.wait(calls);
    return problems.whereType<String>().firstOrNull ??
        same(completed.join(' '),
            List<int>.generate(200, (int i) => i).join(' '));
  });

  await table.run('getPlatformVersion is answered during a long call',
      () async {
    bool longCallDone = false;
    final Future<String> long =
        probe('busy.py', '1.5').whenComplete(() => longCallDone = true);
    await Future<void>.delayed(const Duration(milliseconds: 100));
    final String version = await korvel.getPlatformVersion();
    final bool answeredFirst = !longCallDone;
    await long;
    return same(version, 'Windows 10+') ??
        (answeredFirst ? null : 'answered only after the long call');
  });

  await table.run('the host sends Dart messages and has its reply', () async {
    final List<Object?> received = <Object?>[];
    Host.toDart.setMessageHandler((Object? message) async {
      received.add(message);
      return 'pong';
    });
    final bool sent = await Host.sendToDart();
    for (int i = 0; i < 100 && received.length < 2; i++) {
      await Future<void>.delayed(const Duration(milliseconds: 10));
    }
    final List<Object?> replies = await Host.dartReplies();
    Host.toDart.setMessageHandler(null);
    return same(sent, true) ??
        same(received.join(' | '), 'ping | ping without a reply') ??
        same(replies.join(' | '), 'pong');
  });

  return table;
}

/// Null when [call] fails with a PlatformException of [code] whose message
/// starts with [message].
Future<String?> _fails(
    Future<Object?> call, String code, String message) async {
  try {
    final Object? result = await call;
    return 'succeeded with $result, expected $code';
  } on PlatformException catch (e) {
    return same(e.code, code) ??
        _starts(e.message ?? '', message) ??
        same(e.details, null);
  }
}

String? _starts(String text, String start) =>
    text.startsWith(start) ? null : same(text, '$start...');

// The standard codec both ways: for each case the real Dart codec's bytes
// go to the host, which holds them against what korvel's client wrapper
// writes for the same case (tests/flutter/host/codec_cases.cc has the same
// table) and decodes them; the wrapper's bytes come back and the Dart codec
// decodes them. Every case is in both tables under one name.

import 'dart:typed_data';

import 'package:flutter/services.dart';

import 'case_table.dart';
import 'host.dart';

enum _Kind { message, call, success, error }

class CodecCase {
  const CodecCase.message(this.name, this.value, {this.bytesDiffer})
      : _kind = _Kind.message,
        method = '',
        code = '',
        errorMessage = null;
  const CodecCase.call(this.name, this.method, this.value, {this.bytesDiffer})
      : _kind = _Kind.call,
        code = '',
        errorMessage = null;
  const CodecCase.success(this.name, this.value)
      : _kind = _Kind.success,
        method = '',
        code = '',
        errorMessage = null,
        bytesDiffer = null;
  const CodecCase.error(this.name, this.code, this.errorMessage, this.value)
      : _kind = _Kind.error,
        method = '',
        bytesDiffer = null;

  final String name;
  final _Kind _kind;
  final String method;
  final String code;
  final String? errorMessage;
  // The message value, the call's arguments, the envelope's value or the
  // error's details.
  final Object? value;
  // Why the two codecs write the same value as other bytes, where they do
  // (each reads the other's); null where the bytes are the same.
  final String? bytesDiffer;

  Uint8List encode() {
    const StandardMethodCodec codec = StandardMethodCodec();
    final ByteData bytes = switch (_kind) {
      // Null alone is no bytes at all.
      _Kind.message =>
        const StandardMessageCodec().encodeMessage(value) ?? ByteData(0),
      _Kind.call => codec.encodeMethodCall(MethodCall(method, value)),
      _Kind.success => codec.encodeSuccessEnvelope(value),
      _Kind.error => codec.encodeErrorEnvelope(
          code: code, message: errorMessage, details: value),
    };
    return bytes.buffer.asUint8List(bytes.offsetInBytes, bytes.lengthInBytes);
  }

  /// Null when [bytes] decode to this case's value.
  String? checkDecoded(Uint8List bytes) {
    const StandardMethodCodec codec = StandardMethodCodec();
    // A buffer of their own, as a platform message has: typed data is
    // aligned from its start.
    final ByteData data = ByteData.sublistView(Uint8List.fromList(bytes));
    switch (_kind) {
      case _Kind.message:
        return _sameValue(
            const StandardMessageCodec().decodeMessage(data), value);
      case _Kind.call:
        final MethodCall call = codec.decodeMethodCall(data);
        return same(call.method, method) ?? _sameValue(call.arguments, value);
      case _Kind.success:
        return _sameValue(codec.decodeEnvelope(data), value);
      case _Kind.error:
        try {
          codec.decodeEnvelope(data);
          return 'decoded as a success';
        } on PlatformException catch (e) {
          return same(e.code, code) ??
              same(e.message, errorMessage) ??
              _sameValue(e.details, value);
        }
    }
  }
}

String _text(int n) => 'x' * n;

const String _keyOrder = "Dart writes a map's keys in insertion order, the "
    "C++ wrapper in its std::map's order";

final List<CodecCase> codecCases = <CodecCase>[
  const CodecCase.message('null', null,
      bytesDiffer: 'Dart sends null alone as an empty message, the C++ '
          'wrapper as the byte 0'),
  const CodecCase.message('true', true),
  const CodecCase.message('false', false),
  const CodecCase.message('int 0', 0),
  const CodecCase.message('int -1', -1),
  const CodecCase.message('int32 max', 2147483647),
  const CodecCase.message('int32 min', -2147483648),
  const CodecCase.message('int64 above int32', 2147483648),
  const CodecCase.message('int64 below int32', -2147483649),
  const CodecCase.message('int64 max', 9223372036854775807),
  const CodecCase.message('int64 min', -9223372036854775808),
  const CodecCase.message('double 0.5', 0.5),
  const CodecCase.message('double -0.0', -0.0),
  const CodecCase.message('double pi', 3.141592653589793),
  const CodecCase.message('double infinity', double.infinity),
  const CodecCase.message('double 1.0', 1.0),
  const CodecCase.message('string empty', ''),
  const CodecCase.message('string ASCII', 'korvel'),
  const CodecCase.message('string Latin', 'Grüße'),
  const CodecCase.message('string CJK', '漢字'),
  const CodecCase.message('string emoji', '👨‍👩‍👧'),
  const CodecCase.message('string NUL', 'a\u0000b'),
  CodecCase.message('string 253 bytes', _text(253)),
  CodecCase.message('string 254 bytes', _text(254)),
  CodecCase.message('string 255 bytes', _text(255)),
  CodecCase.message('string 65535 bytes', _text(65535)),
  CodecCase.message('string 65536 bytes', _text(65536)),
  CodecCase.message('Uint8List', Uint8List.fromList(<int>[0, 1, 255])),
  CodecCase.message('Uint8List empty', Uint8List(0)),
  CodecCase.message('Int32List', Int32List.fromList(<int>[1, -1])),
  CodecCase.message('Int64List', Int64List.fromList(<int>[1 << 40, -1])),
  CodecCase.message('Float32List', Float32List.fromList(<double>[1.5, -2])),
  CodecCase.message('Float64List', Float64List.fromList(<double>[0.25, -2])),
  // Typed data aligned after what precedes it.
  CodecCase.message('list: int, Float64List', <Object?>[
    1,
    Float64List.fromList(<double>[1])
  ]),
  CodecCase.message('list: text, Int32List', <Object?>[
    'ab',
    Int32List.fromList(<int>[7])
  ]),
  CodecCase.message('list: true, Float32List', <Object?>[
    true,
    Float32List.fromList(<double>[0.5])
  ]),
  CodecCase.message('list: text, Int64List', <Object?>[
    'abc',
    Int64List.fromList(<int>[-5])
  ]),
  const CodecCase.message('list empty', <Object?>[]),
  const CodecCase.message('list mixed', <Object?>[1, 'two', null, 3.0]),
  const CodecCase.message('list nested', <Object?>[
    <Object?>[1],
    <Object?>[
      <Object?>[2]
    ]
  ]),
  const CodecCase.message('map empty', <Object?, Object?>{}),
  const CodecCase.message(
      'map text keys in order', <Object?, Object?>{'a': 1, 'b': 'two'}),
  const CodecCase.message(
      'map int and text keys', <Object?, Object?>{1: 'one', 'x': null}),
  const CodecCase.message('map nested', <Object?, Object?>{
    'k': <Object?>[
      1,
      <Object?, Object?>{'n': true}
    ]
  }),
  const CodecCase.message(
      'map text keys out of order', <Object?, Object?>{'b': 1, 'a': 2},
      bytesDiffer: _keyOrder),
  const CodecCase.call('call without arguments', 'getPlatformVersion', null),
  const CodecCase.call(
      'call pythonCall, keys in order', 'pythonCall', <Object?, Object?>{
    'algorithmFolder': '/algorithms',
    'algorithmName': 'word_stats',
    'input': 'the fox',
    'pythonFolder': '/python',
    'scriptName': 'main.py',
    'timeoutMs': 250,
  }),
  // What Korvel.pythonCall sends.
  const CodecCase.call(
      'call pythonCall, as Korvel sends it',
      'pythonCall',
      <Object?, Object?>{
        'algorithmFolder': '/algorithms',
        'pythonFolder': '/python',
        'algorithmName': 'word_stats',
        'scriptName': 'main.py',
        'input': 'the fox',
        'timeoutMs': 250,
      },
      bytesDiffer: _keyOrder),
  const CodecCase.success('success text', 'done'),
  const CodecCase.success('success null', null),
  const CodecCase.success('success int64', 5184000000),
  const CodecCase.success('success map', <Object?, Object?>{
    'k': <Object?>[1]
  }),
  const CodecCase.error('error without details', 'BAD_ARGS',
      'pythonCall: "scriptName" must be a string', null),
  const CodecCase.error('error with details', 'X', 'why', <Object?>[1, 'd']),
  const CodecCase.error('error without a message', 'TIMEOUT', null, null),
];

Future<CaseTable> runCodecCases() async {
  final CaseTable table = CaseTable('the standard codec, Dart against C++');
  for (final CodecCase codecCase in codecCases) {
    await table.run(codecCase.name, () async {
      final Uint8List dart = codecCase.encode();
      final (String? hostProblem, Uint8List wrapper) =
          await Host.codecCase(codecCase.name, dart);
      if (hostProblem != null) {
        return 'the C++ side: $hostProblem';
      }
      final String? decoded = codecCase.checkDecoded(wrapper);
      if (decoded != null) {
        return "the C++ wrapper's bytes decode in Dart to another value: "
            '$decoded';
      }
      final bool equal = _sameBytes(dart, wrapper);
      final String? why = codecCase.bytesDiffer;
      if (why != null) {
        if (equal) {
          return 'the same bytes, expected them to differ: $why';
        }
        print('        (bytes differ by design: $why: Dart ${_hex(dart)}, '
            'C++ ${_hex(wrapper)})');
        return null;
      }
      return equal
          ? null
          : 'bytes differ: Dart ${_hex(dart)}, C++ ${_hex(wrapper)}';
    });
  }
  return table;
}

bool _sameBytes(Uint8List a, Uint8List b) {
  if (a.length != b.length) {
    return false;
  }
  for (int i = 0; i < a.length; i++) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

String _hex(Uint8List bytes) {
  final Iterable<int> shown = bytes.length > 48 ? bytes.take(48) : bytes;
  return '${shown.map((int b) => b.toRadixString(16).padLeft(2, '0')).join()}'
      '${bytes.length > 48 ? '... (${bytes.length} bytes)' : ''}';
}

/// Null when [actual] is [expected] as the codec sees values: lists, maps
/// and typed data element by element, of the same kind.
String? _sameValue(Object? actual, Object? expected) {
  bool equal(Object? a, Object? b) {
    if (a is TypedData || b is TypedData) {
      return _typedKind(a) == _typedKind(b) &&
          equal((a! as List<Object?>).toList(), (b! as List<Object?>).toList());
    }
    if (a is List<Object?> && b is List<Object?>) {
      if (a.length != b.length) {
        return false;
      }
      for (int i = 0; i < a.length; i++) {
        if (!equal(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    if (a is Map<Object?, Object?> && b is Map<Object?, Object?>) {
      return a.length == b.length &&
          a.keys.every(
              (Object? key) => b.containsKey(key) && equal(a[key], b[key]));
    }
    if (a is double && b is double) {
      return a == b && a.isNegative == b.isNegative;
    }
    return a == b;
  }

  return equal(actual, expected) ? null : same(actual, expected);
}

String? _typedKind(Object? value) => switch (value) {
      Uint8List() => 'Uint8List',
      Int32List() => 'Int32List',
      Int64List() => 'Int64List',
      Float32List() => 'Float32List',
      Float64List() => 'Float64List',
      _ => null,
    };

// A table of named cases, each a check that answers null when it holds and
// what it found otherwise; printed a line a case as it runs.

typedef Check = Future<String?> Function();

class CaseTable {
  CaseTable(this.title);

  final String title;
  final List<String> _failed = <String>[];
  int _count = 0;

  bool get passed => _failed.isEmpty;

  Future<void> run(String name, Check check) async {
    final Stopwatch stopwatch = Stopwatch()..start();
    String? failure;
    try {
      failure = await check();
    } catch (error) {
      failure = 'threw $error';
    }
    _count++;
    final String time = '${stopwatch.elapsedMilliseconds} ms';
    if (failure == null) {
      print('  ok    $name ($time)');
    } else {
      _failed.add(name);
      print('  FAIL  $name ($time): $failure');
    }
  }

  void printSummary() {
    print(passed
        ? '$title: all $_count cases passed'
        : '$title: ${_failed.length} of $_count cases failed: '
            '${_failed.join(', ')}');
  }
}

/// Null when [actual] is [expected]; otherwise says how they differ, with
/// long texts shortened.
String? same(Object? actual, Object? expected) {
  if (actual == expected) {
    return null;
  }
  return 'got ${_shown(actual)}, expected ${_shown(expected)}';
}

String _shown(Object? value) {
  final String text = value is String ? '"$value"' : '$value';
  return text.length <= 200
      ? text
      : '${text.substring(0, 200)}... (${text.length} characters)';
}

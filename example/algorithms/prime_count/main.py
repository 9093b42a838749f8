"""Counts the prime numbers below the number typed in (1,000,000 when the
text is not a number), with a plain sieve in pure Python.

Its time grows with the number: about 2 s for 20,000,000 and 5 s for
50,000,000 on a fast machine. A timeout interrupts it between two Python
instructions.
"""

DEFAULT_LIMIT = 1_000_000
MAX_LIMIT = 200_000_000


def count_primes(limit: int) -> int:
    if limit < 3:
        return 0
    sieve = bytearray([1]) * limit
    sieve[0] = sieve[1] = 0
    n = 2
    while n * n < limit:
        if sieve[n]:
            for multiple in range(n * n, limit, n):
                sieve[multiple] = 0
        n += 1
    return sum(sieve)


def process(text: str) -> str:
    try:
        limit = int(text.strip().replace(",", "").replace("_", ""))
    except ValueError:
        limit = DEFAULT_LIMIT
    if not 0 <= limit <= MAX_LIMIT:
        return f"pick a number from 0 to {MAX_LIMIT:,}"
    return f"{count_primes(limit):,} primes below {limit:,}"

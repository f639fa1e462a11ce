// The program whose debug sections seed the debug_info fuzz target (scripts/make-debug-info-seeds builds it and
// never runs it). Small enough for a seed, with no library, yet with what the reader has to follow: calls inlined
// two deep, a lambda's body within the function around it, and a function whose cold part the compiler moves
// away from the rest, so that it and its unit have several address ranges.

namespace {

volatile int observed;

[[gnu::always_inline]] inline int Square(int value) { return value * value; }

[[gnu::always_inline]] inline int SumOfSquares(int a, int b) { return Square(a) + Square(b); }

[[gnu::noinline, gnu::cold]] void Complain(int value) { observed = value; }

[[gnu::noinline]] int Checked(int value) {
  if (__builtin_expect(value < 0, 0)) {
    Complain(value);
    return observed;
  }
  return SumOfSquares(value, value + 1);
}

template <class Step>
[[gnu::noinline]] int ApplyTwice(Step step, int value) {
  return step(step(value));
}

}  // namespace

extern "C" [[noreturn]] void FixtureEntry() {
  int total = 0;
  for (int i = 0; i < observed; ++i) {
    total += Checked(i - 3);
    total += ApplyTwice([&total](int value) { return SumOfSquares(value, total); }, i);
  }
  observed = total;
  for (;;) {
  }
}

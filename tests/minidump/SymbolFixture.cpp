// A freestanding image that the symbol and line tests build with GCC (DWARF,
// and a PDB of public symbols from GNU ld) and with clang and lld (a full
// PDB): a call inlined into its caller, and a static function placed after
// an external one. The tests find the lines by the "line:" marks.
namespace symbolfixture {

volatile int sink;

// Placed in this order (GCC builds it with -fno-toplevel-reorder).
int externalFunction(int value);
static int staticFunction(int value);

__attribute__((always_inline)) inline void inlinedStore(int value) {
    sink = value * 7;  // line:inlined-store
}

__attribute__((noinline)) int callerOfInlined(int value) {
    inlinedStore(value + 1);  // line:inlined-call
    return sink + 3;
}

__attribute__((noinline)) int externalFunction(int value) {
    return staticFunction(value + sink) + 1;  // line:external-function
}

// No name of its own among a PDB's public symbols: it is not external.
__attribute__((noinline)) static int staticFunction(int value) {
    sink = value;
    return value * value + sink;  // line:static-function
}

}  // namespace symbolfixture

extern "C" int fixtureEntry() { return symbolfixture::callerOfInlined(2) + symbolfixture::externalFunction(3); }

#ifdef SYMBOL_FIXTURE_MAIN
// The same code in a program with the C runtime, whose line table has many units.
int main() { return fixtureEntry(); }
#endif

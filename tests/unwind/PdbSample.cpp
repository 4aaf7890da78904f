// A freestanding image that the PDB tests build with clang and lld: its
// names are only in the PDB that lld writes beside it.
namespace pdbsample {

__attribute__((noinline)) int leafValue(int x) { return x * 3 + 1; }
__attribute__((noinline)) int callerValue(int x) { return leafValue(x) + 2; }

}  // namespace pdbsample

extern "C" int sampleEntry() { return pdbsample::callerValue(4); }

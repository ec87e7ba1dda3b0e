// A module the in-memory loader test loads from its bytes.
extern "C" __attribute__((visibility("default"))) int fixture_answer() {
  return 42;
}

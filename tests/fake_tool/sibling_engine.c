/* A library with the entry points of the sibling engines, for the tests of their loading. */
int corvinet_analyze(void) { return 1; }
int corvinet_stabilize(void) { return 2; }
int pellaton_enhance(void) { return 3; }

/* A library for the dynamic loading test: one function, one datum. */
__attribute__((visibility("default"))) int jx_dl_sample_answer(void) { return 42; }
__attribute__((visibility("default"))) const char jx_dl_sample_name[] = "sample";

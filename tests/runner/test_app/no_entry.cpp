// An app library without the entry the runner looks for.
extern "C" __attribute__((visibility("default"))) int kavri_app_something_else() { return 0; }

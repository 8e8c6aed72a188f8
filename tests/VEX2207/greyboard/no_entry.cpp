// A shared library in the detector's place that lacks its entry, for the loader's failure path.
extern "C" __attribute__((visibility("default"))) int identificationQRCode() { return -1; }

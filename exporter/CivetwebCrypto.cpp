// Loaded by the exporter under the name "libcrypto.so", which Debian's
// civetweb asks for; every function it asks for is in libcrypto.so.3, on
// which this depends. With both stand-ins no development package is needed
// at run time.

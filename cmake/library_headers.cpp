// Anchors the precompiled library headers (library_headers.h); see Brivantelo.cmake.

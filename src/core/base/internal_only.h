#pragma once
// Included first by every header that is internal to the core (the protocol
// layers, the worker pool, the journal, ...). Only the core itself, its tests
// and its benchmarks define TAVRIN_CORE_INTERNAL, so a face that reaches for
// one of these headers fails to build instead of growing a dependency on it.

#ifndef TAVRIN_CORE_INTERNAL
#error "internal to the core: the command line and the window use its public headers"
#endif

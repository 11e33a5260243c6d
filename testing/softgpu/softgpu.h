/* Test-only entry points of the driver stand-in's libcuda.so.1 (look them up with dlsym). They
 * report what the driver entry points recorded; none of them exists in a real driver. */
#ifndef VT_TESTING_SOFTGPU_SOFTGPU_H
#define VT_TESTING_SOFTGPU_SOFTGPU_H

#include "gpu_host/driver_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a device's primary context as last set, and whether it has been retained. */
typedef CUresult (*PFN_softgpu_primary_ctx_state)(int ordinal, unsigned int* flags, int* retained);
/* Creation flags of a live stream / event. */
typedef CUresult (*PFN_softgpu_stream_flags)(CUstream stream, unsigned int* flags);
typedef CUresult (*PFN_softgpu_event_flags)(CUevent event, unsigned int* flags);
/* Calls of a driver entry point (exported name, e.g. "cuMemAlloc_v2") since start or the last
 * softgpu_set_faults. */
typedef unsigned long long (*PFN_softgpu_call_count)(const char* entry);
/* Modules loaded on a device. */
typedef unsigned long long (*PFN_softgpu_module_loads)(int ordinal);
/* Host-thread waits so far (stream and event synchronisation): sleeping ones and spinning ones. */
typedef void (*PFN_softgpu_wait_counts)(unsigned long long* blocking, unsigned long long* spinning);
/* Candidates that do not meet the target added to every mining and search launch from now on
 * (SOFTGPU_BAD_CANDIDATES at start). */
typedef void (*PFN_softgpu_set_bad_candidates)(unsigned int per_launch);
/* Replaces the wrong-result switches (SOFTGPU_CORRUPT syntax; empty: correct results). */
typedef void (*PFN_softgpu_set_corruption)(const char* spec);
/* Replaces the fault rules (SOFTGPU_FAIL syntax) and restarts every call count. */
typedef void (*PFN_softgpu_set_faults)(const char* spec);

#ifdef __cplusplus
}
#endif

#endif

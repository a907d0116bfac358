#pragma once
/* The one allocation function of the transport. Every block the transport
 * holds comes from here, so tests can count allocations and make a chosen one
 * fail. Blocks are zero-filled. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *ikcp_mem_alloc(size_t size);
void ikcp_mem_free(void *p);

/* Test hooks: allocations made (successful or not) since the start, blocks
 * currently held, and the ordinal (1-based, counted from now) of the next
 * allocation that fails; 0 disables the failure. */
uint64_t ikcp_mem_alloc_calls(void);
int64_t ikcp_mem_live_blocks(void);
void ikcp_mem_fail_nth(uint64_t n);

#ifdef __cplusplus
}
#endif

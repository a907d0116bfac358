#pragma once
/* NAT traversal's handle kinds in the generic operation table. */
#ifdef __cplusplus
extern "C" {
#endif

/* Registers the operation rows of the NAT-traversal kinds this library has
 * with tphnd_funcs_register. Idempotent; call before or after tp_init. 0. */
int tp_nat_ops_register(void);

#ifdef __cplusplus
}
#endif

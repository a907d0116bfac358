#pragma once
/* NAT-traversal handle kinds: registration of their operation rows. */
#ifdef __cplusplus
extern "C" {
#endif

/* Registers the operation rows of the NAT handle kinds this library has with
 * tphnd_funcs_register. Idempotent; callable before tp_init. 0. */
int tp_nat_ops_register(void);

#ifdef __cplusplus
}
#endif

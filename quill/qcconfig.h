#ifndef QUILL_QCCONFIG_H
#define QUILL_QCCONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of key (exact case), or NULL when unset. The string belongs to the
 * library and stays valid until qc_cleanup, even when the key is set again. */
char *qcconfig_getvalue(const char *key);

/* Stores copies of key and value; a later lookup of key returns value.
 * A NULL value unsets the key. */
void qcconfig_setvalue(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif

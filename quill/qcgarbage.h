/* Tracked memory: every live allocation remembers the function, line and file
 * that made it, so that mem_display can list what was never freed. */
#ifndef QUILL_QCGARBAGE_H
#define QUILL_QCGARBAGE_H

#include <stddef.h>

#include "qcdebug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL when out of memory; never aborts. */
void *mem_alloc_raw(const char *function, int line, const char *file, size_t size);
/* A tracked copy; NULL for a NULL string or when out of memory. */
char *mem_strdup_raw(const char *function, int line, const char *file, const char *string);
/* A new tracked formatted string; NULL when out of memory. */
char *mem_strdup_printf_raw(const char *function, int line, const char *file, const char *format, ...) QC_PRINTF(4, 5);
/* Formats first (the old string may be one of the arguments), then frees
 * *target and stores the new string there. When formatting or allocating
 * fails, *target keeps the old string. */
void mem_strdup_replace_raw(const char *function, int line, const char *file, char **target, const char *format, ...)
    QC_PRINTF(5, 6);
/* Frees memory from the four functions above; NULL is harmless. A pointer the
 * library does not know (never tracked, or freed already) is reported through
 * debug_error, naming where it was freed before when that is known, and left
 * alone. */
void mem_free_raw_detailed(const char *function, int line, const char *file, void *pointer);

/* Reports the live allocations grouped by the place that made them, one line
 * per place with count and bytes, through the log as errors; nothing when no
 * allocation is live. */
void mem_display(void);

/* How many tracked allocations are live. */
size_t mem_live_count(void);

/* Non-zero when both strings are non-NULL and equal (exact case); NULL equals
 * nothing. */
int mem_IsEqual(const char *a, const char *b);
/* 1, t, true, y, yes, on (any case, surrounding blanks ignored) read as true;
 * NULL, "" and anything else do not. */
int mem_IsTrue(const char *value);
/* 0, f, false, n, no, off (any case, surrounding blanks ignored), "" and NULL
 * (an absent setting) read as false; anything else does not. */
int mem_IsFalse(const char *value);

#ifdef __cplusplus
}
#endif

#define mem_alloc(size) mem_alloc_raw(__func__, __LINE__, __FILE__, (size))
#define mem_strdup(s) mem_strdup_raw(__func__, __LINE__, __FILE__, (s))
#define mem_strdup_printf(...) mem_strdup_printf_raw(__func__, __LINE__, __FILE__, __VA_ARGS__)
#define mem_strdup_replace(target, ...) mem_strdup_replace_raw(__func__, __LINE__, __FILE__, (target), __VA_ARGS__)
#define mem_free(p) mem_free_raw_detailed(__func__, __LINE__, __FILE__, (p))

#endif

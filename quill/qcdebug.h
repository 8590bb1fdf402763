#ifndef QUILL_QCDEBUG_H
#define QUILL_QCDEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { Debug_Log = 0, Debug_Msg, Debug_Printf, Debug_Attention, Debug_Sql } DebugMsgType;

#if defined(__GNUC__)
#define QC_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QC_PRINTF(fmt_index, first_arg)
#endif

/* One log line at level 1..99. It is written when level <= the setting
 * debug_level (default 0, so only errors are logged unless asked for). */
void debug_msg(const char *file, int line, const char *function, int level, DebugMsgType type, const char *format, ...)
    QC_PRINTF(6, 7);

/* One error line; errors are always written. */
void debug_error(const char *file, int line, const char *function, const char *format, ...) QC_PRINTF(4, 5);

#ifdef __cplusplus
}
#endif

/* Call-site forms that name the source place. */
#define QDEBUG(level, ...) debug_msg(__FILE__, __LINE__, __func__, (level), Debug_Log, __VA_ARGS__)
#define QERROR(...) debug_error(__FILE__, __LINE__, __func__, __VA_ARGS__)

#endif

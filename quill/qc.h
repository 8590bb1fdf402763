/* The common library: configuration, logging and tracked memory.
 * C-compatible; the door controller and the popup notifier call it first
 * (qc_init) and last (qc_cleanup). */
#ifndef QUILL_QC_H
#define QUILL_QC_H

#include "qcconfig.h"
#include "qcdebug.h"
#include "qcgarbage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the settings: the file named by QUILL_CONF, else ./quill.conf, then
 * every "-v key=value" (or "-v" "key=value") of the command line, which win.
 * Says on standard error which file was read. Returns 0. */
int qc_init(int argc, char **argv);

/* Releases the settings and closes the log. Tracked allocations that are still
 * live stay valid (mem_display reports them before this is called). */
void qc_cleanup(void);

/* The program's name as given to qc_init: the base name of argv[0], with a
 * trailing ".test" dropped (entravo.test presents itself as entravo).
 * "" before qc_init. */
const char *qc_progname(void);

/* The settings file that qc_init read, or NULL when none could be read. */
const char *qc_config_file(void);

#ifdef __cplusplus
}
#endif

#endif

-- Loads the reference database in order: psql -v ON_ERROR_STOP=1 -f db/load.sql
-- Every file is safe to load again on a database that has it already.
\set ON_ERROR_STOP on
\ir schema.sql
\ir functions.sql
\ir demo.sql

// Stand-in of the signalling framing's handler table: registers nothing.
typedef void (*pbp_cmdhnd_cb)(void *conn, void *msg, void *user_data, int version);

extern "C" int pbp_register_cmdhnd(int, pbp_cmdhnd_cb, void *) { return 0; }

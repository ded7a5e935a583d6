# The challenge collector's readers: the log window, the stored state, the written JSON.
suite_fuzz(snagwell_log LIBS snagwell)
suite_fuzz(snagwell_state LIBS snagwell quarl_state)
suite_fuzz(snagwell_encode LIBS snagwell quarl_state)

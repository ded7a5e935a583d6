suite_fuzz(duply_report LIBS offsitebackup_filesystem)
suite_fuzz(mysql_outputs LIBS offsitebackup_mysql)
suite_fuzz(subcommands LIBS platform)

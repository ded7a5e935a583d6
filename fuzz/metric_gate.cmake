suite_fuzz(negotiation LIBS platform_metrics)
suite_fuzz(http_session LIBS platform_metrics platform_http_server)
suite_fuzz(malware_result LIBS collector)

# ip_denylist's readers: the blocklist response with the two files rendered from it, and nft's
# JSON listing of the blocklist chain.
suite_fuzz(blocklist_response LIBS abuseipdb)
suite_fuzz(nft_listing LIBS abuseipdb)

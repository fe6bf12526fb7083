# Time limits of single end-to-end tests beyond the suite's 300 s, read by
# CTest after the discovered tests. The kill-during-trades test starts the
# server 20 times: about 20 s in the plain build, 200-300 s and more under
# ThreadSanitizer on a loaded machine.
set_tests_properties("TradeE2E.NoItemOrCreditIsLostOrDoubledWhenTheServerIsKilledDuringTrades" PROPERTIES TIMEOUT 1200)

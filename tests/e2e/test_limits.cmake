# Time limits of single end-to-end tests beyond the suite's 300 s, read by
# CTest after the discovered tests. The kill tests start the server 20 times:
# about 20 s in the plain build, 200-400 s under ThreadSanitizer on a loaded
# machine (the inventory one once ran past 300 s at load 20).
set_tests_properties(
  "TradeE2E.NoItemOrCreditIsLostOrDoubledWhenTheServerIsKilledDuringTrades"
  "InventoryE2E.EveryAnsweredMoveSurvivesAKill"
  "ItemPagesE2E.KillsDuringConcurrentAssignmentsAndEditsLoseNothing"
  PROPERTIES TIMEOUT 1200)

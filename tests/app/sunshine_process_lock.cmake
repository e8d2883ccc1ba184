# Included by ctest after the discovered tests: the tests that run or look for a process named
# "sunshine" share one lock.
set_tests_properties(SunshineCard.StartProbeAndStopTheBundledCopy
                     GameStreamProgram.SunshineCardStartsAndStopsTheBundledEngine
                     GameStreamProgram.ACleanExitEndsTheBundledEngineItStarted
                     PROPERTIES RESOURCE_LOCK sunshine_process)

include(VaneLadder)

# vane_library(<name> DIRS <folder>... DEPS <target>...)
# A static library of every .cpp/.cc below the folders, tests/ and bench/ left out.
# A folder with no sources yet gives an INTERFACE library, so later libraries can
# already depend on it.
function(vane_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    foreach(f IN LISTS found)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
      if(NOT rel MATCHES "(^|/)(tests|bench)/")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  # Every such library takes a rung of the ladder (VaneLadder.cmake).
  set_property(GLOBAL APPEND PROPERTY VANE_LIBRARIES ${name})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Tests that take about 5 s or more: they carry the label "slow" besides their
# kind, so that a quick run can leave them out (ctest -LE slow), and twice the
# usual time-out, for machines with few cores.
set(VANE_SLOW_TESTS
  CacheSafetyDaemonTest.TheCachedImageAndItsFolderAreTheDaemonsAlone
  CacheSafetyDaemonTest.WhatABackupKilledMidwayLeftIsGoneAfterTheRestart
  OffTheVolume/CacheLocationDaemonTest.ALocationOffTheCacheVolumeRefusesTheBackupIntoTheCache/Root
  OffTheVolume/CacheLocationDaemonTest.ALocationOffTheCacheVolumeRefusesTheBackupIntoTheCache/UsersFolder
  CacheBackupDaemonTest.AShortCacheVolumeDropsTheOfflineBackupWithTheShortageEntry
  CacheBackupToCacheTest.AnOfflineBackupWritesTheImageIntoTheCacheAndIsUploadedOnceTheServerIsBack
  CacheVolumeTest.TheVolumeIsFoundCreatedMountedOrEmptiedAsTheMacHasIt
  FileRestoreAcrossLoginsTest.ARestoreKeepsItsLinkWhileTheSessionLogsInAgain
  SessionDaemonTest.HeartBeatsSlowDownWhileTheServerFailsAndRecoverWhenItAnswers
  SessionLoopsTest.AServerThatAnswersAtOnceIsPolledAtMostOnceASecond
  SessionLoopsTest.LogsReachTheServerTranslatedOnceAndRefusedOnesRetryThenDrop
  HostileClientsTest.DoNotKeepOthersWaiting
  DaemonTest.AnythingAtTheSocketPathMakesWayForTheSocket
  SlowServerRequestsTest.ManySlowRequestsOfAUserDoNotHoldTheStatusOfOthers
  LocalRequestsTest.AFloodOfRefusedRequestsLeavesRootsLogHistoryInPlace
  LocalRequestsTest.TheLogExportRunsBesideOtherRequestsOneAtATimeAndReplacesTheLastOne
  LogFloodTest.EachFloodOfALocalUserWritesLittleAndABackupBesideOneKeepsEveryLine
  ServiceStartupTest.DeeplyNestedTextsAreLoggedAndIgnoredAtReceiptAndAtTheNextStart
  LinkCommandsTest.AnOlderPinIsStoredWithTheFirstCertificateAndHoldsAfterARestart
  ProxyTunnel.SilentProxyTimesOut
  StreamHelperRoundTrip.QuarterGiBCommittedAndReadBackByteExact
  StreamHelperFaults.KnobTable
  StreamHelperWrites.StraddlingWriteIsSplitAtTheSequentialOffset
  LargeRecvfileTest.MoreThanOneGiBLandsByteExactAcrossWindows
  EventTableTest.ConcurrentWritersNeitherCorruptNorLoseRows
  CmdRunnerTest.MountFailuresByErrorText
  ChannelIoTest.TimeoutAndAbortEndABlockedRead
  Executor.FilledValuesArriveAsOneLiteralArgument
  AgentUpdaterCrashTest.KilledAtEveryFileSystemStepTheNextStartUpgrades
  DeviceInfoTest.IdentifierRules
  DeviceInfoTest.ProcessProductAndKernelVersionTexts
  LRURangeBufferTest.RandomWritesOfTwiceTheMemoryBoundReadBackIntact
  AuthHandlerTest.AnAcceptedCertificateIsPinnedAndAChangeIsAdoptedOnlyWhenItVerifies
  AuthHandlerTest.RepliesWithoutAUsableBuildOrWithGarbageFailTheLogin
  AuthHandlerTest.AnEditKeepsStoredSecretsAndThroughAnAuthenticatingProxy
  StorageStackTest.LoadAddReplayMountAttachThenFullAndIncrementalCopies
  ServiceStartupTest.ALinkedDaemonKilledHardStartsAgainLinkedWithItsQueuedEvents
  FileRestoreDownloadTest.ServerKeepAlivesCarryASlowFilePastTheReceiveTimeOutSilenceDoesNot
  BackupCmdRunnerSimTest.FullThenIncrementalThenAMismatchFallsBack
  BackupCmdRunnerSimTest.CancelDuringTheTaskRemovesTheDisk
  UsedBitmapTest.ASlowReplyIsCoveredByKeepAlivesOnTheUploadLinkThatStopWithIt

  WholeBackupTest.FullThenIncrementalThenALostLinkEachCommittedAsTheSnapshotHoldsIt
  Link/BackupDaemonTest.AFullThenAnIncrementalBackupNowEachCommittedAsTheSnapshotHoldsIt/Plain
  Link/BackupDaemonTest.AFullThenAnIncrementalBackupNowEachCommittedAsTheSnapshotHoldsIt/Tls
  Link/BackupDaemonTest.UploadLinksLostMidImageAreResumedOnThePausedImagesWhichStillMatch/Plain
  Link/BackupDaemonTest.UploadLinksLostMidImageAreResumedOnThePausedImagesWhichStillMatch/Tls
  SharedSlotSenders.AReceiveEndingMidSendLeavesTheSendersTimeOutAndAbortFlag
  SharedSlotSenders.ReceivingWhileOthersSendOverTlsKeepsBothWhole
  BackupKillTest.KilledMidImageInAFullAndAnIncrementalTheCommittedImagesStillMatch
  StoppedBackupTest.StoppedTenTimesMidCopyEachIncrementalEndsOnItsBaseAndMatches
  PausedStopTest.SigtermWhileAsrWaitsOnALostUploadLinkEndsTheDaemonAndTheBackupResumes
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/UploadLinkOnly
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/AndTheNextConnection
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/InAnIncremental
  StreamHelperSenders.StagesAndKeepAlivesBesideTheWritesLeaveImageAndMessagesWhole
  LocalRequestsDuringBackupTest.StatusAndPortalLinkAreAnsweredWhileTheImageIsUploaded
  CatalinaBackupTest.BootGroupIsCommittedWithBothVolumesAsTheirSnapshotsHoldThem
  FileRestoreDownloadTest.ServerKeepAlivesCarryASlowFilePastTheReceiveTimeOutSilenceDoesNot
  FileRestoreDaemonTest.ADaemonKilledMidFileContinuesItAfterItsRestartAndLosesNothing
  FileRestoreDaemonTest.ATemporaryFileAKilledDaemonLeftUnnamedIsRemovedByItsNextRun
  FileRestoreDaemonTest.ASavedResumePointNestedTooDeepBehindACommentIsRefused
  BackupProgressTest.TheTotalProgressRisesWithTheBytesCopied
  CACHE INTERNAL "")

# The tests that take half a minute or more on two cores, longest first.
# A fresh build folder has no record of how long each test took, so CTest is
# told to start these first (COST), then the other slow ones: started last,
# the longest alone would keep the run going minutes after the rest ended.
set(VANE_LONG_TESTS
  StoppedBackupTest.StoppedTenTimesMidCopyEachIncrementalEndsOnItsBaseAndMatches
  PausedStopTest.SigtermWhileAsrWaitsOnALostUploadLinkEndsTheDaemonAndTheBackupResumes
  CacheBackupToCacheTest.AnOfflineBackupWritesTheImageIntoTheCacheAndIsUploadedOnceTheServerIsBack
  WholeBackupTest.FullThenIncrementalThenALostLinkEachCommittedAsTheSnapshotHoldsIt
  CacheBackupDaemonTest.AShortCacheVolumeDropsTheOfflineBackupWithTheShortageEntry
  BackupKillTest.KilledMidImageInAFullAndAnIncrementalTheCommittedImagesStillMatch
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/InAnIncremental
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/UploadLinkOnly
  Resets/BackupUploadResetsTest.EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage/AndTheNextConnection
  Link/BackupDaemonTest.AFullThenAnIncrementalBackupNowEachCommittedAsTheSnapshotHoldsIt/Tls
  Link/BackupDaemonTest.UploadLinksLostMidImageAreResumedOnThePausedImagesWhichStillMatch/Tls
  Link/BackupDaemonTest.AFullThenAnIncrementalBackupNowEachCommittedAsTheSnapshotHoldsIt/Plain
  Link/BackupDaemonTest.UploadLinksLostMidImageAreResumedOnThePausedImagesWhichStillMatch/Plain
  LogFloodTest.EachFloodOfALocalUserWritesLittleAndABackupBesideOneKeepsEveryLine
  # Long under the sanitizers only.
  ThreadManagerTest.StartsAndStopsAThousandTimesWithoutWaitingForASleepingWorker
  ThreadManagerTest.TheServiceStopNeverWaitsForAMonitorThatRestartsTheWorkers
  CACHE INTERNAL "")

# The tests that keep more than a core busy for minutes: a daemon, macsimd
# and the server double copying and streaming a volume at once. CTest counts
# each as three of its slots (PROCESSORS), so that on two cores (-j 4) no two
# of them run side by side: together they slowed each other past the
# time-out, while each beside light tests ends in a few minutes.
set(VANE_HEAVY_TESTS
  StoppedBackupTest.StoppedTenTimesMidCopyEachIncrementalEndsOnItsBaseAndMatches
  PausedStopTest.SigtermWhileAsrWaitsOnALostUploadLinkEndsTheDaemonAndTheBackupResumes
  CacheBackupToCacheTest.AnOfflineBackupWritesTheImageIntoTheCacheAndIsUploadedOnceTheServerIsBack
  CACHE INTERNAL "")

# vane_discover_tests(<exe> <kind>)
# Registers the GoogleTest cases of <exe> with CTest under the label <kind>,
# those named in VANE_SLOW_TESTS also under "slow" (set by a script CTest runs
# after the discovery, since discovered tests take one list-free value per
# property).
function(vane_discover_tests exe kind)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${kind} TIMEOUT 300
    ENVIRONMENT "VANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The policy is set in a scope of the script's own, so that CTest's include
  # leaves the including scope as it was (and does not warn about it).
  set(script "cmake_policy(PUSH)\ncmake_policy(SET CMP0057 NEW)\n")
  string(APPEND script "set(vane_kind ${kind})\n"
    "set(vane_slow [=[${VANE_SLOW_TESTS}]=])\n"
    "set(vane_long [=[${VANE_LONG_TESTS}]=])\n"
    "set(vane_heavy [=[${VANE_HEAVY_TESTS}]=])\n")
  # A parameterised case is registered with its parameter after its name
  # ("Name/Case  # GetParam() = value"); the lists name it without.
  string(APPEND script [=[
foreach(vane_test IN LISTS ]=] "${exe}_TESTS" [=[)
  string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" vane_base "${vane_test}")
  if(vane_base IN_LIST vane_slow)
    set_tests_properties("${vane_test}" PROPERTIES LABELS "${vane_kind};slow" TIMEOUT 600 COST 100)
  endif()
  list(FIND vane_long "${vane_base}" vane_rank)
  if(vane_rank GREATER -1)
    math(EXPR vane_cost "1000 - ${vane_rank}")
    set_tests_properties("${vane_test}" PROPERTIES COST ${vane_cost})
  endif()
  if(vane_base IN_LIST vane_heavy)
    set_tests_properties("${vane_test}" PROPERTIES PROCESSORS 3)
  endif()
endforeach()
]=])
  string(APPEND script "cmake_policy(POP)\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_slow_labels.cmake")
  file(WRITE "${file}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# vane_test_program(<target>)
# The test programs' own code compiles with -Og where the product's code is
# optimised: it is nearly all GoogleTest's macros and the templates they
# instantiate, which take about half the time to compile that way, and what
# it tests (the libraries, the daemon, the doubles) keeps its optimisation.
function(vane_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# vane_tests(<lib> DIRS <folder>... [DEPS <target>...])
# Collects */tests/*_test.cpp into <lib>_tests (label "unit") and
# */tests/*_itest.cpp into <lib>_itests (label "integration"), each linked
# with <lib>, GoogleTest and the shared test support.
function(vane_tests lib)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      set(pattern "_test.cpp")
      set(exe ${lib}_tests)
    else()
      set(pattern "_itest.cpp")
      set(exe ${lib}_itests)
    endif()
    set(sources "")
    foreach(dir IN LISTS ARG_DIRS)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*${pattern})
      foreach(f IN LISTS found)
        if(f MATCHES "/tests/[^/]*${pattern}$")
          list(APPEND sources ${f})
        endif()
      endforeach()
    endforeach()
    if(sources)
      add_executable(${exe} ${sources})
      set_property(GLOBAL APPEND PROPERTY VANE_TEST_PROGRAMS ${exe})
      target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} vanetesting GTest::gtest GTest::gmock GTest::gtest_main)
      vane_test_program(${exe})
      vane_discover_tests(${exe} ${kind})
      # vane_unit_tests / vane_integration_tests build the programs of one kind
      # alone, for passes that run only those.
      if(NOT TARGET vane_${kind}_tests)
        add_custom_target(vane_${kind}_tests)
      endif()
      add_dependencies(vane_${kind}_tests ${exe})
    endif()
  endforeach()
endfunction()

# Test files that cannot share a compilation with their neighbours: they define
# file-local helpers or constants under names another test file of the same
# program also defines, or use a name another one declares.
set(VANE_SOLO_TEST_SOURCES
  ui-agent/tests/main_status_widget_test.cpp
  # The kernel stand-in's IOKit types, beside the user-space ones of the
  # simulated Mac's other tests.
  macsim/tests/held_copy_itest.cpp
  CACHE INTERNAL "")

# vane_batch_test_sources()
# Compiles the test programs' files VANE_TEST_BATCH at a time, as one source
# that includes them: nearly all the cost of a test file is GoogleTest's and
# the standard library's headers and the templates they instantiate, which a
# batch parses and emits once. The batch sources include the files by their
# path below the source tree, so that another clone of the same sources hits
# the compiler cache. Called once, after every test program is declared (and
# its sources filtered). VANE_TEST_BATCH=1 compiles each file on its own.
function(vane_batch_test_sources)
  if(VANE_TEST_BATCH LESS 2)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY VANE_TEST_PROGRAMS)
  foreach(exe IN LISTS programs)
    get_target_property(sources ${exe} SOURCES)
    set(kept "")
    set(batch "")
    set(count 0)
    set(index 0)
    list(APPEND sources "")  # flushes the last batch
    foreach(f IN LISTS sources)
      if(NOT f STREQUAL "")
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
        # A file whose own classes moc compiles includes the moc output,
        # which the build finds only in a file of the program's own.
        file(STRINGS ${f} moc_include REGEX "Q_OBJECT|#include \"[^\"]*\\.moc\"")
        if(rel IN_LIST VANE_SOLO_TEST_SOURCES OR moc_include)
          list(APPEND kept ${f})
        else()
          string(APPEND batch "#include \"${rel}\"\n")
          math(EXPR count "${count} + 1")
        endif()
      endif()
      if(count GREATER 0 AND (count EQUAL VANE_TEST_BATCH OR f STREQUAL ""))
        set(out ${CMAKE_BINARY_DIR}/test-batches/${exe}_${index}.cpp)
        # Rewritten only when its text changes, so a configure rebuilds nothing.
        file(CONFIGURE OUTPUT ${out} CONTENT "${batch}")
        # A fixture of a file's anonymous namespace is, to the compiler, one
        # of an included file here, which it warns about for headers only.
        set_source_files_properties(${out} TARGET_DIRECTORY ${exe}
          PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        list(APPEND kept ${out})
        set(batch "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    set_property(TARGET ${exe} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

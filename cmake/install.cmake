# What `make install` puts where (PREFIX, DESTDIR):
#   bin/                      lwhost, lwctl, lwtraffic, lwlab
#   sbin/                     aggcfg
#   lib/linkweave/sbin/       the machine's programs (its /sbin/ifconfig), found
#                             there by the installed programs, and by name in a
#                             shell whose PATH has it first (make install prints
#                             the line)
#   share/man/man1, man8      the manual pages
#   share/doc/linkweave/      README and the guides
#   share/bash-completion/completions/   aggcfg, lwctl and lwlab
include(GNUInstallDirs)

foreach(prog lwhost lwctl lwtraffic lwlab)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET aggcfg)
  install(TARGETS aggcfg RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET lwifconfig)
  install(TARGETS lwifconfig RUNTIME DESTINATION lib/linkweave/sbin)
endif()

install(FILES docs/man/lwhost.1 docs/man/lwctl.1 docs/man/lwtraffic.1 docs/man/lwlab.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/aggcfg.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES README.md docs/architecture.md docs/host.md docs/operator-guide.md
              docs/performance.md docs/znd.md docs/network-tests.md docs/timeline.svg
              docs/labs.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES tools/completion/aggcfg.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME aggcfg)
install(FILES tools/completion/lwctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME lwctl)
install(FILES tools/completion/lwlab.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME lwlab)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

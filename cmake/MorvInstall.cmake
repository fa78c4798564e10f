# What `cmake --install` lays out under the prefix:
#   bin/morv                  the command line
#   bin/svc_data_layer_s3     the S3 plugin, which the user starts (not the daemon)
#   libexec/morv/<program>    the daemon's service programs and their helpers,
#                             where the daemon finds them (process_control.hpp)
#   libexec/morv/morv         a link to bin/morv, for the daemon's plotting jobs
# Each program is an install component of its own name, so that a part can
# be installed alone (cmake --install build --component svc_harvester).
include(GNUInstallDirs)

set(MORV_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/morv)

install(TARGETS morv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT morv)
if(TARGET svc_data_layer_s3)
  install(TARGETS svc_data_layer_s3 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT svc_data_layer_s3)
endif()
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MORV_LIBEXEC_DIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(CREATE_LINK \"../../${CMAKE_INSTALL_BINDIR}/morv\" \"\${dir}/morv\" SYMBOLIC)
" COMPONENT morv)

# The programs of the daemon's service table, and what they start in turn.
set(MORV_SERVICE_PROGRAMS
  daemon svc_full_node svc_wallet svc_farmer svc_harvester svc_timelord vdf_launcher vdf_client svc_introducer
  svc_simulator svc_seeder svc_crawler svc_data_layer svc_data_layer_http)
foreach(program IN LISTS MORV_SERVICE_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${MORV_LIBEXEC_DIR} COMPONENT ${program})
  endif()
endforeach()

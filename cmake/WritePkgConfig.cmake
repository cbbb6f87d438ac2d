# Runs at install time, from the install rules of Install.cmake: writes korvel.pc for the
# prefix being installed to. A directory given as an absolute path is used as it stands.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${KORVEL_PC_${dir}}")
    set(KORVEL_PC_${dir}_PATH "${KORVEL_PC_${dir}}")
  else()
    set(KORVEL_PC_${dir}_PATH "\${prefix}/${KORVEL_PC_${dir}}")
  endif()
endforeach()
configure_file("${KORVEL_PC_TEMPLATE}" "${KORVEL_PC_OUTPUT}" @ONLY)

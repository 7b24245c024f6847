# cmake -DMSI=<file.msi> -P same-version-upgrades.cmake
#
# wixl's MajorUpgrade leaves the installed version out of the upgrade's range
# (and knows no AllowSameVersionUpgrades): a rebuilt package of the same
# version would then be installed beside it, two products listed. The Upgrade
# table's upgrade row gets its maximum included (attribute 512), as WiX
# writes it with AllowSameVersionUpgrades; the downgrade row's minimum stays
# excluded. Key columns cannot be updated in place: the table is exported,
# edited and imported whole.
foreach(_tool msiinfo msibuild)
  find_program(_${_tool} ${_tool} REQUIRED)
endforeach()
get_filename_component(_dir "${MSI}" DIRECTORY)
execute_process(COMMAND ${_msiinfo} export "${MSI}" Upgrade OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "msiinfo export ${MSI} Upgrade failed (${_rc})")
endif()
# Its lines end with CR LF; the upgrade row: code, min, max, language, attributes 1, remove, property.
string(REGEX REPLACE "\t1\t([^\t]*)\tWIX_UPGRADE_DETECTED" "\t513\t\\1\tWIX_UPGRADE_DETECTED" _edited "${_table}")
if(_edited STREQUAL _table)
  message(FATAL_ERROR "${MSI}: no upgrade row of attributes 1 in its Upgrade table:\n${_table}")
endif()
file(WRITE "${_dir}/Upgrade.idt" "${_edited}")
execute_process(COMMAND ${_msibuild} "${MSI}" -i "${_dir}/Upgrade.idt" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "msibuild ${MSI} -i Upgrade.idt failed (${_rc})")
endif()
file(REMOVE "${_dir}/Upgrade.idt")

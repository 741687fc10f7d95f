# Runs at install time (from Install.cmake): puts the default configuration in place where
# none exists, creates the state and log directories, and checks a configuration kept from
# an earlier installation. Honours DESTDIR.

set(etc_dir "$ENV{DESTDIR}${QUELLIS_SYSCONF_DIR}")
# An upgrade keeps the operator's files; the new binary may refuse what the old one took.
if(EXISTS "${etc_dir}/config.yaml")
  set(kept_configuration TRUE)
else()
  set(kept_configuration FALSE)
endif()

function(quellis_install_if_absent source target)
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Keeping existing: ${target}")
    return()
  endif()
  get_filename_component(parent "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(IS_DIRECTORY "${source}")
    file(COPY "${source}/" DESTINATION "${target}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)
  else()
    file(COPY_FILE "${source}" "${target}")
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  message(STATUS "Installing default: ${target}")
endfunction()

quellis_install_if_absent("${QUELLIS_PACKAGING_DIR}/config.yaml" "${etc_dir}/config.yaml")
quellis_install_if_absent("${QUELLIS_PACKAGING_DIR}/allowlist" "${etc_dir}/allowlist")
# The rule set is the operator's once it exists: a deleted default rule stays deleted.
quellis_install_if_absent("${QUELLIS_PACKAGING_DIR}/rules.d" "${etc_dir}/rules.d")

foreach(dir "/var/lib/quellis" "/var/log/quellis")
  if(NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
    file(CHMOD "$ENV{DESTDIR}${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endif()
endforeach()

# The stricter reading of a new version shows its errors now, not when the service next
# starts and refuses to. The install itself goes on: the files are the operator's to mend.
set(installed_binary "$ENV{DESTDIR}${QUELLIS_BINARY_PATH}")
if(kept_configuration AND EXISTS "${installed_binary}")
  execute_process(COMMAND "${installed_binary}" check --config "${etc_dir}/config.yaml"
                  RESULT_VARIABLE check_status OUTPUT_VARIABLE check_output ERROR_VARIABLE check_errors)
  if(check_status EQUAL 0)
    message(STATUS "Checked the existing configuration in ${etc_dir}: no errors")
  else()
    message(WARNING "The existing configuration in ${etc_dir} has errors; `quellis start` refuses "
                    "it until they are mended (`quellis check` shows them again):\n"
                    "${check_output}${check_errors}")
  endif()
endif()

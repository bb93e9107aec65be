# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it:
# the programs in bin/, the study command's workflow and Python package in
# share/physcorr-study/ (it finds them, and the programs, from its own place), man pages.
include(GNUInstallDirs)

# The converters are left out of builds without their libraries. The version test takes
# this list too: every program that ships must answer --version.
set(FMRI_INSTALLED_PROGRAMS "")
foreach(p IN ITEMS physregr-a physregr-b phasecorr-a phasecorr-b nifticonv spiralmerge
                   onefsplit niistack physconv physregressors fmri-simulate fmri-stackstat)
  if(TARGET ${p})
    list(APPEND FMRI_INSTALLED_PROGRAMS ${p})
  endif()
endforeach()
install(TARGETS ${FMRI_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The study command runs the converters: it ships only with them.
set(FMRI_WITH_STUDY OFF)
if(TARGET niistack AND TARGET physconv)
  set(FMRI_WITH_STUDY ON)
  install(PROGRAMS study/physcorr-study DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES study/Snakefile DESTINATION ${CMAKE_INSTALL_DATADIR}/physcorr-study)
  install(DIRECTORY study/physcorr_study DESTINATION ${CMAKE_INSTALL_DATADIR}/physcorr-study
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()

file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.1)
foreach(page IN LISTS man_pages)
  get_filename_component(name ${page} NAME_WE)
  if((name STREQUAL "niistack" OR name STREQUAL "physconv" OR name STREQUAL "physregressors") AND NOT TARGET ${name})
    list(REMOVE_ITEM man_pages ${page})
  elseif(name STREQUAL "physcorr-study" AND NOT FMRI_WITH_STUDY)
    list(REMOVE_ITEM man_pages ${page})
  endif()
endforeach()
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fmri-physio-suite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Physiological noise correction of functional MRI runs and whole BIDS studies")
set(CPACK_PACKAGE_CONTACT "fMRI physiological noise suite maintainers <physio-suite@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Run-time needs, named rather than computed so that the package says the same on every
# build machine: the NIfTI and gzip libraries (zlib, libdeflate) niistack links, the C++
# runtime, and what the study command runs on. The JSON reader is a header-only library:
# nothing to install.
if(FMRI_WITH_STUDY)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libgcc-s1, libnifti2-2, libznz3, zlib1g, libdeflate0, python3, snakemake, python3-matplotlib, python3-numpy, python3-nibabel")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)

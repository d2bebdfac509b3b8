# Link with lld when it is installed: the test binaries link several times faster than with
# the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TANDREL_HAVE_LLD)
if(TANDREL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

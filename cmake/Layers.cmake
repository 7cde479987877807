# Layers: the folders of a library or of the tool are stacked, and a source file may include the
# headers of its own folder and of the folders below it, never of a folder above. The build
# enforces it: each folder gets an include root in the build tree that holds links to the folders
# it may see and nothing else, so an include that points up is a compile error ("No such file").
#
#   hv_layer(<target> <folder> [<folder it may include> ...])
#       Declares one layer of <target>. List every folder below that its headers reach, including
#       those reached through another layer's headers.
#   hv_apply_layers(<target> <root>)
#       Gives every source of <target> under <root>/<folder>/ the include root of its layer. Call
#       it once the folders have added their sources, in the folder that made <target>. A source
#       in a folder with no layer stops the configuration.
#   hv_header_root(<name> <root> <header> ...)
#       Makes ${PROJECT_BINARY_DIR}/include/<name>/ holding links to the listed headers (paths
#       relative to <root>) and sets HV_HEADER_ROOT to it: a header set a consumer may include.
#       The list stays in the global property HV_HEADER_SET_<name> (for installing it).

function(hv_layer target folder)
  set_property(TARGET ${target} APPEND PROPERTY HV_LAYERS ${folder})
  set_property(TARGET ${target} PROPERTY HV_LAYER_SEES_${folder} ${folder} ${ARGN})
endfunction()

function(_hv_link_into dir name source)
  if(NOT EXISTS ${dir}/${name} AND NOT IS_SYMLINK ${dir}/${name})
    get_filename_component(parent ${dir}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${dir}/${name} SYMBOLIC)
  endif()
endfunction()

function(hv_apply_layers target root)
  get_target_property(layers ${target} HV_LAYERS)
  foreach(layer IN LISTS layers)
    set(dir ${PROJECT_BINARY_DIR}/layers/${target}/${layer})
    file(REMOVE_RECURSE ${dir})
    get_target_property(sees ${target} HV_LAYER_SEES_${layer})
    foreach(folder IN LISTS sees)
      if(NOT IS_DIRECTORY ${root}/${folder})
        message(FATAL_ERROR "${target}: layer ${layer} sees ${folder}, which is not a folder of ${root}")
      endif()
      _hv_link_into(${dir} ${folder} ${root}/${folder})
    endforeach()
  endforeach()

  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${root} ${path})
    string(REGEX MATCH "^[^/]+/" folder "${relative}")
    string(REGEX REPLACE "/$" "" folder "${folder}")
    if(NOT folder OR NOT folder IN_LIST layers)
      message(FATAL_ERROR "${target}: ${relative} is in no layer; declare its folder with hv_layer()")
    endif()
    set_property(SOURCE ${path} APPEND PROPERTY INCLUDE_DIRECTORIES
                 ${PROJECT_BINARY_DIR}/layers/${target}/${folder})
  endforeach()
endfunction()

function(hv_header_root name root)
  set(dir ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${dir})
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${root}/${header})
      message(FATAL_ERROR "header set ${name}: ${root}/${header} does not exist")
    endif()
    _hv_link_into(${dir} ${header} ${root}/${header})
  endforeach()
  set(HV_HEADER_ROOT ${dir} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY HV_HEADER_SET_${name} ${ARGN})
endfunction()

# hv_check_headers(<target> <root> [LIBS <library>...])
#   Compiles every header of <target>'s layers on its own, with only its layer's include root:
#   a header that includes upward, or that does not compile by itself, fails the build even when
#   no source of its own layer includes it. LIBS give the include directories of what the headers
#   use from outside (the library, for the tool). Off with -DHV_CHECK_HEADERS=OFF.
option(HV_CHECK_HEADERS "Compile every header of the layers on its own" ON)

function(hv_check_headers target root)
  if(NOT HV_CHECK_HEADERS)
    return()
  endif()
  cmake_parse_arguments(H "" "" "LIBS" ${ARGN})
  get_target_property(layers ${target} HV_LAYERS)
  set(sources)
  foreach(layer IN LISTS layers)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${root}/${layer} ${root}/${layer}/*.h)
    foreach(header IN LISTS headers)
      set(source ${PROJECT_BINARY_DIR}/layers/${target}/check/${layer}/${header}.cpp)
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${layer}/${header}\"\n")
      set_property(SOURCE ${source} APPEND PROPERTY INCLUDE_DIRECTORIES
                   ${PROJECT_BINARY_DIR}/layers/${target}/${layer})
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  target_link_libraries(${target}_headers PRIVATE ${H_LIBS})
endfunction()

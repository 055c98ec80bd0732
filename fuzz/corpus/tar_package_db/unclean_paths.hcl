version = 1

package {
  path = "a/"
}
package {
  path = "./b/./c"
  status = "installing"
}

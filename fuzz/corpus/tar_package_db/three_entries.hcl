version = 1

package {
  path    = "dravin-server-7.0.15"
  current = true
}

package {
  path = "/opt/other/dravin-server-7.0.14"
}

package {
  path   = "dravin-server-6.8.20"
  status = "deleting"
}

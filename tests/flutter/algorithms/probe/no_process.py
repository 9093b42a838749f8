PROCESS = "not here"

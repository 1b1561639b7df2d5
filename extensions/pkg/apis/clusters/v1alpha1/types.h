// Every record of the clusters API group.
#pragma once

#include "extensions/pkg/apis/clusters/v1alpha1/agent_types.h"
#include "extensions/pkg/apis/clusters/v1alpha1/common_types.h"
#include "extensions/pkg/apis/clusters/v1alpha1/extension_resource_owner_types.h"
#include "extensions/pkg/apis/clusters/v1alpha1/extension_types.h"
